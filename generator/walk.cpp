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
    bool sort_children(const fs::path &directory, const std::string &prefix,
                       std::vector<entry> &files,
                       std::vector<std::pair<std::string, fs::path>> &subdirectories) {
        std::error_code error;
        fs::directory_iterator it(directory, error);
        if (error) throw fs::filesystem_error("cannot read directory", directory, error);
        bool only_input = true;
        for (const fs::directory_entry &child : it) {
            fs::path path = child.path();
            std::string name = path.filename().string();
            fs::file_status own = fs::symlink_status(path);
            if (excluded_by_pattern(prefix + name, fs::is_directory(own), patterns)) continue;
            if (fs::is_directory(own)) {
                subdirectories.push_back({name, path});
            } else if (left_out(name, prefix + name)) {
                only_input = false;
            } else if (fs::is_regular_file(own)) {
                files.push_back({prefix + name, path, fs::file_size(path), own.permissions()});
            } else if (fs::is_symlink(own)) {
                fs::file_status followed = fs::status(path, error);
                if (!error && fs::is_regular_file(followed))
                    files.push_back({prefix + name, path, fs::file_size(path), followed.permissions()});
                else
                    warn(skipped_link_warning(followed, error, path.string()));
            } else {
                warn("skipping what is not a regular file: " + path.string());
            }
        }
        return only_input;
    }

    void walk(const fs::path &directory, const std::string &prefix) {
        items.directories.push_back(directory);
        std::vector<entry> files;
        std::vector<std::pair<std::string, fs::path>> subdirectories;
        bool only_input = sort_children(directory, prefix, files, subdirectories);
        std::sort(files.begin(), files.end(), [](const entry &a, const entry &b) {
            if (a.size != b.size) return a.size < b.size;
            return a.relative_path < b.relative_path;
        });
        for (entry &file : files) items.entries.push_back(std::move(file));
        std::sort(subdirectories.begin(), subdirectories.end());
        for (const auto &[name, path] : subdirectories) walk(path, prefix + name + "/");
        // A leaf with nothing to embed would vanish: record it. The input
        // itself is the caller's directory, and OUTDIR is not input.
        if (!prefix.empty() && only_input && files.empty() && subdirectories.empty() &&
            !holds_own_output(prefix))
            items.entries.push_back(
                {prefix.substr(0, prefix.size() - 1), directory, 0, fs::perms::none, true});
    }
};

}  // namespace

inventory collect_inventory(const fs::path &input, const std::vector<std::string> &excluded,
                            const warning_callback &warn, const std::vector<std::string> &patterns) {
    inventory items;
    fs::file_status status = fs::status(input);
    if (status.type() == fs::file_type::not_found)
        throw fs::filesystem_error("cannot read input", input,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    if (fs::is_directory(status)) {
        walker{excluded, warn, items, patterns}.walk(input, "");
        return items;
    }
    // Never opened: a FIFO would block, a device would never end.
    if (!fs::is_regular_file(status))
        throw std::runtime_error("input is " + kind_of(status.type()) +
                                 ", not a regular file or directory: " + input.string());
    items.single_file = true;
    std::string name = fs::path(input).lexically_normal().filename().string();
    items.entries.push_back({name, input, fs::file_size(input), status.permissions()});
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
