#include "generator.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

// The units' escape rule for names in their lines.
#include "../runtime/report.hpp"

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

fs::file_type type_of(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISCHR(mode)) return fs::file_type::character;
    return fs::file_type::unknown;
}

fs::perms permissions_of(const struct stat &status) {
    return static_cast<fs::perms>(status.st_mode & 07777);
}

entry file_entry(const std::string &relative, const fs::path &path, const struct stat &status) {
    return {relative, path, static_cast<std::uintmax_t>(status.st_size), permissions_of(status)};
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
            fs::path path = directory.path() / name;
            struct stat own;
            if (!directory.status_of(name, own, false)) {
                if (errno == ENOENT) continue;  // gone since it was listed
                throw fs::filesystem_error("cannot read (fstatat)", path, last_error());
            }
            if (excluded_by_pattern(prefix + name, S_ISDIR(own.st_mode), patterns)) continue;
            if (S_ISDIR(own.st_mode)) {
                subdirectories.push_back(name);
            } else if (left_out(name, prefix + name)) {
                if (is_own_temporary(name))
                    warn("skipping a file named like quennate's own temporary files: " +
                         path.string());
                only_input = false;
            } else if (S_ISREG(own.st_mode)) {
                files.push_back(file_entry(prefix + name, path, own));
            } else if (S_ISLNK(own.st_mode)) {
                struct stat followed;
                std::error_code error;
                if (!directory.status_of(name, followed, true)) error = last_error();
                if (!error && S_ISREG(followed.st_mode))
                    files.push_back(file_entry(prefix + name, path, followed));
                else
                    warn(skipped_link_warning(
                        error ? fs::file_status() : fs::file_status(type_of(followed.st_mode)),
                        error, path.string()));
            } else {
                warn("skipping what is not a regular file: " + path.string());
            }
        }
        return only_input;
    }

    void walk(open_directory &directory, const std::string &prefix) {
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
        for (const std::string &name : subdirectories)
            directory.descend(name, [&](open_directory &child) { walk(child, prefix + name + "/"); });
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
                            const warning_callback &warn, const std::vector<std::string> &patterns) {
    inventory items;
    struct stat status;
    if (::stat(input.c_str(), &status) != 0) {
        if (errno == ENOTDIR) errno = ENOENT;  // as the input stamp says it
        throw fs::filesystem_error("cannot read input (stat)", input, last_error());
    }
    if (S_ISDIR(status.st_mode)) {
        open_directory top(input);
        walker{excluded, warn, items, patterns}.walk(top, "");
        return items;
    }
    // Never opened: a FIFO would block, a device would never end.
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("input is " + kind_of(type_of(status.st_mode)) +
                                 ", not a regular file or directory: " + input.string());
    items.single_file = true;
    std::string name = fs::path(input).lexically_normal().filename().string();
    items.entries.push_back(file_entry(name, input, status));
    return items;
}

bool leads_to_excluded(const std::string &prefix, const std::vector<std::string> &excluded) {
    return std::any_of(excluded.begin(), excluded.end(), [&](const std::string &name) {
        return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
    });
}

// The runtime's escape rule for restore lines, less the quote: a listing
// does not put names in quotes.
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
