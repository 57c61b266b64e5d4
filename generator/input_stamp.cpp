#include "generator.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <sys/stat.h>

// Its failures are spelt as the units' own.
#include "../runtime/posix_file.hpp"

namespace quennate {

namespace {

using quennate_runtime::fail;

std::string time_text(const struct timespec &time) {
    char text[48];
    std::snprintf(text, sizeof text, "%jd.%09ld", static_cast<std::intmax_t>(time.tv_sec),
                  static_cast<long>(time.tv_nsec));
    return text;
}

// Size, permission bits and both times: a chmod moves only the change time,
// and a copy that keeps the old modification time still moves the change time.
std::string file_fields(const struct stat &status) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "f 0%03o %jd ", static_cast<unsigned>(status.st_mode & 07777),
                  static_cast<std::intmax_t>(status.st_size));
    return numbers + time_text(status.st_mtim) + " " + time_text(status.st_ctim);
}

std::string other_fields(mode_t mode) {
    if (S_ISFIFO(mode)) return "p";
    if (S_ISSOCK(mode)) return "s";
    if (S_ISCHR(mode)) return "c";
    if (S_ISBLK(mode)) return "b";
    return "?";
}

// What a link leads to, as the walk follows it: a file is described in full
// (its bytes are what gets embedded), anything else by its kind only.
std::string link_fields(const std::string &path, const struct stat &own) {
    std::string text = "l " + time_text(own.st_mtim) + " " + time_text(own.st_ctim) + " -> ";
    struct stat target;
    if (::stat(path.c_str(), &target) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return text + "none";
        if (errno == ELOOP) return text + "loop";
        return text + "error " + std::to_string(errno);
    }
    if (S_ISREG(target.st_mode)) return text + file_fields(target);
    if (S_ISDIR(target.st_mode)) return text + "d";
    return text + other_fields(target.st_mode);
}

struct signature_walk {
    const std::vector<std::string> &excluded;
    const std::vector<std::string> &patterns;
    std::string text;

    bool is_excluded(const std::string &relative) const {
        return std::find(excluded.begin(), excluded.end(), relative) != excluded.end();
    }

    void add_line(const std::string &fields, const std::string &relative) {
        text += fields;
        text += '\t';
        text += escaped_for_listing(relative);
        text += '\n';
    }

    // Directories by kind and permission bits only: their times move
    // whenever a unit or a stamp is written inside, and a name added or
    // removed shows as a line of its own. One on the way to the run's own
    // output has no line: it may not exist until that output is written,
    // and the walk never embeds it.
    void walk(const fs::path &directory, const std::string &prefix) {
        std::error_code error;
        fs::directory_iterator it(directory, error);
        if (error) throw fs::filesystem_error("cannot read directory", directory, error);
        std::vector<std::string> names;
        for (const fs::directory_entry &child : it) {
            std::string name = child.path().filename().string();
            std::error_code gone;  // then not a directory: add_child sees it is gone
            bool directory = fs::is_directory(child.symlink_status(gone));
            if (!excluded_by_pattern(prefix + name, directory, patterns)) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string relative = prefix + name;
            if (is_excluded(relative)) continue;
            add_child((directory / name).string(), relative);
        }
    }

    void add_child(const std::string &path, const std::string &relative) {
        struct stat own;
        if (::lstat(path.c_str(), &own) != 0) {
            if (errno == ENOENT) return;  // gone while walking: the next check sees the new state
            fail("cannot read", path, errno);
        }
        if (S_ISDIR(own.st_mode)) {
            char fields[16];
            std::snprintf(fields, sizeof fields, "d 0%03o", static_cast<unsigned>(own.st_mode & 07777));
            if (!leads_to_excluded(relative + "/", excluded)) add_line(fields, relative + "/");
            walk(path, relative + "/");
        } else if (S_ISREG(own.st_mode)) {
            add_line(file_fields(own), relative);
        } else if (S_ISLNK(own.st_mode)) {
            add_line(link_fields(path, own), relative);
        } else {
            add_line(other_fields(own.st_mode), relative);
        }
    }
};

bool holds_text(const fs::path &file, const std::string &text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && content == text;
}

}  // namespace

std::string relative_inside(const fs::path &file, const fs::path &input) {
    std::error_code error;
    fs::path root = fs::canonical(input, error);
    if (error) return {};
    fs::path relative = fs::weakly_canonical(file, error).lexically_relative(root);
    if (error || relative.empty() || *relative.begin() == "..") return {};
    return relative.generic_string();
}

std::string input_signature(const fs::path &input, const std::vector<std::string> &excluded,
                            const std::vector<std::string> &patterns) {
    struct stat status;
    if (::stat(input.c_str(), &status) != 0)
        fail("cannot read input", input, errno == ENOTDIR ? ENOENT : errno);
    signature_walk signature{excluded, patterns, "quennate input stamp 1\n"};
    if (!S_ISDIR(status.st_mode)) {
        signature.add_child(input.string(), input.filename().string());
        return signature.text;
    }
    signature.walk(input, "");
    return signature.text;
}

void write_input_stamp(const fs::path &file, const fs::path &input, std::vector<std::string> excluded,
                       const std::vector<std::string> &patterns) {
    std::string own = relative_inside(file, input);
    if (!own.empty()) excluded.push_back(own);
    std::string text = input_signature(input, excluded, patterns);
    if (holds_text(file, text)) return;
    // As the generator makes OUTDIR: the build system need not.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    pending_file stamp(file);
    stamp.put(text);
    stamp.finish();
    publish_all({&stamp});
}

}  // namespace quennate
