#include "generator.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <stdexcept>
#include <system_error>

#include "quoted_name.hpp"

namespace quennate {

namespace {

std::string kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::block:
        case fs::file_type::character: return "a device";
        default: return "an unknown kind of file";
    }
}

fs::perms permissions_of(const node_status &status) { return static_cast<fs::perms>(status.permissions); }

// The inode's own facts an archive unit may record.
void note_inode(entry &item, const node_status &status) {
    item.mtime_seconds = status.mtime_seconds;
    item.mtime_nanoseconds = status.mtime_nanoseconds;
    item.device = status.device;
    item.inode = status.inode;
    item.links = status.links;
}

entry file_entry(const std::string &relative, const fs::path &path, const node_status &status) {
    entry item{relative, path, status.size, permissions_of(status)};
    note_inode(item, status);
    return item;
}

// A directory's row in an archive unit; its bits are recorded only with
// archive_dir_modes (else it is made with the default ones).
entry directory_entry(const std::string &relative, const fs::path &path, const node_status &status,
                      unsigned archive) {
    entry item{relative, path, 0, fs::perms::none, true};
    if (archive & archive_dir_modes) item.permissions = permissions_of(status);
    note_inode(item, status);
    return item;
}

// Later names of each hard-link group (one inode under several names among
// the entries) name the row of the first.
void group_hard_links(inventory &items) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> first_of;
    for (std::size_t row = 0; row < items.entries.size(); ++row) {
        entry &item = items.entries[row];
        if (item.directory || item.link || item.links < 2) continue;
        auto [at, inserted] = first_of.emplace(std::make_pair(item.device, item.inode), row);
        if (!inserted) item.link_of = at->second;
    }
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Why a symbolic link that leads to no regular file is skipped.
std::string skipped_link_warning(const fs::file_status &followed, const std::error_code &error,
                                 const std::string &path) {
    if (error == std::errc::too_many_symbolic_link_levels)
        return "skipping symbolic link loop: " + path;
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        return "skipping dangling symbolic link: " + path;
    if (error) return "skipping symbolic link that cannot be followed (" + error.message() + "): " + path;
    if (fs::is_directory(followed)) return "not descending into symbolic link to a directory: " + path;
    return "skipping symbolic link to " + kind_of(followed.type()) + ": " + path;
}

struct walker {
    const std::vector<std::string> &excluded;
    const warning_callback &warn;
    inventory &items;
    const std::vector<std::string> &patterns;
    unsigned archive = 0;

    bool left_out(const std::string &name, const std::string &relative) const {
        return is_own_temporary(name) ||
               std::find(excluded.begin(), excluded.end(), relative) != excluded.end();
    }

    // OUTDIR, or a directory above it or above the dependency file: empty
    // only until this run writes there, so never a leaf of the input.
    bool holds_own_output(const std::string &prefix) const {
        return leads_to_excluded(prefix, excluded);
    }

    // Sorts one directory's children into files to embed and subdirectories;
    // returns false when it held any of the generator's own files.
    bool sort_children(open_directory &directory, const std::string &prefix,
                       std::vector<entry> &files, std::vector<std::string> &subdirectories) {
        bool only_input = true;
        for (const std::string &name : directory.names()) {
            fs::path path = child_path(directory.path(), name);
            node_status own;
            if (!directory.look_at(name, own, false)) {
                if (errno == ENOENT) continue;  // gone since it was listed
                throw fs::filesystem_error("cannot read (fstatat)", path, last_error());
            }
            const bool is_directory = own.type == fs::file_type::directory;
            if (excluded_by_pattern(prefix + name, is_directory, patterns)) continue;
            if (is_directory) {
                subdirectories.push_back(name);
            } else if (left_out(name, prefix + name)) {
                if (is_own_temporary(name))
                    warn("skipping a file named like quennate's own temporary files: " + text_of(path));
                only_input = false;
            } else if (own.type == fs::file_type::regular) {
                files.push_back(file_entry(prefix + name, path, own));
            } else if (own.type == fs::file_type::symlink && (archive & archive_links)) {
                entry link = file_entry(prefix + name, path, own);
                if (!directory.link_target(name, link.link_target)) {
                    if (errno == ENOENT) continue;
                    throw fs::filesystem_error("cannot read symbolic link", path, last_error());
                }
                link.link = true;
                link.size = link.link_target.size();
                link.permissions = fs::perms::all;
                files.push_back(std::move(link));
            } else if (own.type == fs::file_type::symlink) {
                node_status followed;
                std::error_code error;
                if (!directory.look_at(name, followed, true)) error = last_error();
                if (!error && followed.type == fs::file_type::regular) {
                    files.push_back(file_entry(prefix + name, path, followed));
                    files.back().links = 1;  // a copy of what it names, never a hard link
                }
                else
                    warn(skipped_link_warning(
                        error ? fs::file_status() : fs::file_status(followed.type), error, text_of(path)));
            } else {
                warn("skipping what is not a regular file: " + text_of(path));
            }
        }
        return only_input;
    }

    // own: the directory's status as its parent saw it (null for the input).
    void walk(open_directory &directory, const std::string &prefix, const node_status *own = nullptr) {
        items.directories.push_back(directory.path());
        std::vector<entry> files;
        std::vector<std::string> subdirectories;
        bool only_input = sort_children(directory, prefix, files, subdirectories);
        std::sort(files.begin(), files.end(), [](const entry &a, const entry &b) {
            if (a.size != b.size) return a.size < b.size;
            return a.relative_path < b.relative_path;
        });
        for (entry &file : files) items.entries.push_back(std::move(file));
        std::sort(subdirectories.begin(), subdirectories.end());
        for (const std::string &name : subdirectories) {
            node_status status;
            if (!directory.look_at(name, status, false)) {
                if (errno == ENOENT) continue;
                throw fs::filesystem_error("cannot read", child_path(directory.path(), name), last_error());
            }
            directory.descend(name, [&](open_directory &child) { walk(child, prefix + name + "/", &status); });
        }
        // An archive unit records every directory but the input (dir is the
        // caller's), after everything below it.
        if (records_directories(archive) && own) {
            if (!holds_own_output(prefix))
                items.entries.push_back(directory_entry(prefix.substr(0, prefix.size() - 1), directory.path(), *own,
                                                        archive));
            return;
        }
        // A leaf with nothing to embed would vanish: record it. The input
        // itself is the caller's directory, and OUTDIR is not input.
        if (!prefix.empty() && only_input && files.empty() && subdirectories.empty() &&
            !holds_own_output(prefix))
            items.entries.push_back(
                {prefix.substr(0, prefix.size() - 1), directory.path(), 0, fs::perms::none, true});
    }
};

}  // namespace

inventory collect_inventory(const fs::path &input, const std::vector<std::string> &excluded,
                            const warning_callback &warn, const std::vector<std::string> &patterns,
                            unsigned archive) {
    inventory items;
    items.archive = archive;
    node_status status;
    if (!status_at(input, status, true)) {
        if (errno == ENOTDIR) errno = ENOENT;  // as the input stamp says it
        throw fs::filesystem_error("cannot read input (stat)", input, last_error());
    }
    if (status.type == fs::file_type::directory) {
        open_directory top(input);
        walker{excluded, warn, items, patterns, archive}.walk(top, "");
        if (archive & archive_hard_links) group_hard_links(items);
        return items;
    }
    // Never opened: a FIFO would block, a device would never end.
    if (status.type != fs::file_type::regular)
        throw std::runtime_error("input is " + kind_of(status.type) +
                                 ", not a regular file or directory: " + text_of(input));
    items.single_file = true;
    std::string name = text_of(fs::path(input).lexically_normal().filename());
    items.entries.push_back(file_entry(name, input, status));
    return items;
}

namespace {

// Whether the files at a and b hold the same bytes, size bytes each, read
// a piece at a time.
bool same_bytes(const entry &a, const entry &b) {
    constexpr std::size_t piece = 1 << 20;
    std::unique_ptr<unsigned char[]> one(new unsigned char[piece]), other(new unsigned char[piece]);
    input_file first(a.source), second(b.source);
    for (std::uintmax_t done = 0; done < a.size;) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(piece, a.size - done));
        first.read_exactly(one.get(), wanted);
        second.read_exactly(other.get(), wanted);
        if (std::memcmp(one.get(), other.get(), wanted) != 0) return false;
        done += wanted;
    }
    return true;
}

}  // namespace

void share_identical_contents(inventory &items) {
    // Files of one size, then of one hash, then compared in full: most
    // files are read once more only when another has their size.
    std::map<std::uintmax_t, std::vector<std::size_t>> by_size;
    for (std::size_t row = 0; row < items.entries.size(); ++row) {
        entry &item = items.entries[row];
        if (item.link_of != SIZE_MAX) item.content_row = item.link_of;
        if (item.directory || item.link || item.link_of != SIZE_MAX || item.size == 0) continue;
        by_size[item.size].push_back(row);
    }
    for (auto &[size, rows] : by_size) {
        if (rows.size() < 2) continue;
        std::map<std::uint64_t, std::vector<std::size_t>> by_hash;
        for (std::size_t row : rows)
            by_hash[stream_file(items.entries[row], [](const unsigned char *, std::size_t) {}).fnv1a].push_back(row);
        for (auto &[hash, same_hash] : by_hash)
            for (std::size_t i = 1; i < same_hash.size(); ++i)
                for (std::size_t j = 0; j < i; ++j) {
                    const entry &earlier = items.entries[same_hash[j]];
                    if (shares_content(earlier, same_hash[j])) continue;
                    if (same_bytes(earlier, items.entries[same_hash[i]])) {
                        items.entries[same_hash[i]].content_row = same_hash[j];
                        break;
                    }
                }
    }
}

bool leads_to_excluded(const std::string &prefix, const std::vector<std::string> &excluded) {
    return std::any_of(excluded.begin(), excluded.end(), [&](const std::string &name) {
        return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
    });
}

// The units' escape rule for restore lines (runtime/quoted_name.hpp), less
// the quote: a listing does not put names in quotes.
std::string escaped_for_listing(const std::string &path) {
    std::string text;
    for (char c : path) {
        if (c == '"') {
            text += c;
            continue;
        }
        char piece[4];
        text.append(piece, quennate_runtime::escaped_character(c, piece));
    }
    return text;
}

}  // namespace quennate
