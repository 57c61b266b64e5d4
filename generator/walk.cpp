#include "generator.hpp"

#include <algorithm>
#include <system_error>

namespace quennate {

namespace {

struct walker {
    const std::vector<std::string> &excluded;
    const std::function<void(const std::string &)> &warn;
    inventory &items;

    void add_file(const fs::path &source, const std::string &relative, const fs::file_status &status,
                  std::vector<entry> &files) {
        if (std::find(excluded.begin(), excluded.end(), relative) != excluded.end()) return;
        files.push_back({relative, source, fs::file_size(source), status.permissions()});
    }

    void walk(const fs::path &directory, const std::string &prefix) {
        items.directories.push_back(directory);
        std::error_code error;
        fs::directory_iterator it(directory, error);
        if (error) throw fs::filesystem_error("cannot read directory", directory, error);
        std::vector<entry> files;
        std::vector<std::pair<std::string, fs::path>> subdirectories;
        for (const fs::directory_entry &child : it) {
            fs::path path = child.path();
            std::string name = path.filename().string();
            std::string relative = prefix + name;
            fs::file_status own = fs::symlink_status(path);
            if (fs::is_directory(own)) {
                subdirectories.push_back({name, path});
                continue;
            }
            if (fs::is_regular_file(own)) {
                add_file(path, relative, own, files);
                continue;
            }
            fs::file_status followed = fs::is_symlink(own) ? fs::status(path, error) : own;
            if (fs::is_symlink(own) && fs::is_regular_file(followed))
                add_file(path, relative, followed, files);
            else if (fs::is_symlink(own) && fs::is_directory(followed))
                warn("not descending into symbolic link to a directory: " + path.string());
            else if (fs::is_symlink(own))
                warn("skipping dangling symbolic link: " + path.string());
            else
                warn("skipping what is not a regular file: " + path.string());
        }
        std::sort(files.begin(), files.end(), [](const entry &a, const entry &b) {
            if (a.size != b.size) return a.size < b.size;
            return a.relative_path < b.relative_path;
        });
        for (entry &file : files) items.entries.push_back(std::move(file));
        std::sort(subdirectories.begin(), subdirectories.end());
        for (const auto &[name, path] : subdirectories) walk(path, prefix + name + "/");
    }
};

}  // namespace

inventory collect_inventory(const fs::path &input, const std::vector<std::string> &excluded,
                            const std::function<void(const std::string &)> &warn) {
    inventory items;
    fs::file_status status = fs::status(input);
    if (status.type() == fs::file_type::not_found)
        throw fs::filesystem_error("cannot read input", input,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    if (fs::is_directory(status)) {
        walker{excluded, warn, items}.walk(input, "");
        return items;
    }
    if (!fs::is_regular_file(status))
        throw fs::filesystem_error("input is not a regular file or directory", input,
                                   std::make_error_code(std::errc::invalid_argument));
    items.single_file = true;
    std::string name = fs::path(input).lexically_normal().filename().string();
    items.entries.push_back({name, input, fs::file_size(input), status.permissions()});
    return items;
}

}  // namespace quennate
