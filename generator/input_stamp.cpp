#include "generator.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Its failures are spelt as the units' own; the rest of that runtime goes
// unused here.
#include "../runtime/posix_file.hpp"

namespace quennate {

namespace {

using quennate_runtime::descriptor;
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
// target is null when following the link failed with error.
std::string link_fields(const struct stat &own, const struct stat *target, int error) {
    std::string text = "l " + time_text(own.st_mtim) + " " + time_text(own.st_ctim) + " -> ";
    if (!target) {
        if (error == ENOENT || error == ENOTDIR) return text + "none";
        if (error == ELOOP) return text + "loop";
        return text + "error " + std::to_string(error);
    }
    if (S_ISREG(target->st_mode)) return text + file_fields(*target);
    if (S_ISDIR(target->st_mode)) return text + "d";
    return text + other_fields(target->st_mode);
}

// The line of anything but a directory.
std::string fields_of(const struct stat &own, const std::function<bool(struct stat &)> &follow) {
    if (S_ISREG(own.st_mode)) return file_fields(own);
    if (!S_ISLNK(own.st_mode)) return other_fields(own.st_mode);
    struct stat target;
    bool followed = follow(target);
    return link_fields(own, followed ? &target : nullptr, followed ? 0 : errno);
}

struct signature_walk {
    const std::vector<std::string> &excluded;
    const std::vector<std::string> &patterns;
    std::string text;
    bool directory_times = false;  // an archive unit records them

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
    void walk(open_directory &directory, const std::string &prefix) {
        std::vector<std::string> names = directory.names();
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string relative = prefix + name;
            if (is_excluded(relative)) continue;
            add_child(directory, name, relative);
        }
    }

    void add_child(open_directory &directory, const std::string &name, const std::string &relative) {
        struct stat own;
        if (!directory.status_of(name, own, false)) {
            if (errno == ENOENT) return;  // gone while walking: the next check sees the new state
            fail("cannot read (fstatat)", directory.path() / name, errno);
        }
        if (excluded_by_pattern(relative, S_ISDIR(own.st_mode), patterns)) return;
        if (S_ISDIR(own.st_mode)) {
            char fields[16];
            std::snprintf(fields, sizeof fields, "d 0%03o", static_cast<unsigned>(own.st_mode & 07777));
            std::string line = fields;
            if (directory_times) line.append(" ").append(time_text(own.st_mtim));
            if (!leads_to_excluded(relative + "/", excluded)) add_line(line, relative + "/");
            directory.descend(name, [&](open_directory &child) { walk(child, relative + "/"); });
        } else {
            add_line(fields_of(own, [&](struct stat &target) {
                         return directory.status_of(name, target, true);
                     }),
                     relative);
        }
    }
};


const char *kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "an unknown kind of file";
}

void refuse_unless_regular(mode_t mode, const fs::path &file) {
    if (!S_ISREG(mode))
        throw std::runtime_error(std::string("stamp file is ") + kind_of(mode) +
                                 ", not a regular file: " + file.string());
}

// Whether file holds text. Anything but a regular file is refused without
// being opened (a FIFO would block, a device might never end), and no more
// is read than could be equal.
bool holds_text(const fs::path &file, const std::string &text) {
    struct stat status;
    if (::lstat(file.c_str(), &status) != 0) {
        // None there, or none can be there: making its directory says why.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
        fail("cannot read stamp file (lstat)", file, errno);
    }
    refuse_unless_regular(status.st_mode, file);
    descriptor in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) fail("cannot read stamp file (open)", file, errno);
    if (::fstat(in.get(), &status) != 0) fail("cannot read stamp file (fstat)", file, errno);
    refuse_unless_regular(status.st_mode, file);  // swapped since the first look
    std::string content(text.size() + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        ssize_t fresh = ::read(in.get(), content.data() + got, content.size() - got);
        if (fresh < 0 && errno == EINTR) continue;
        if (fresh < 0) fail("cannot read stamp file (read)", file, errno);
        if (fresh == 0) break;
        got += static_cast<std::size_t>(fresh);
    }
    return got == text.size() && content.compare(0, got, text) == 0;
}

bool later(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether a unit file changed since the stamp was written, other than by
// the generator putting it in place. The generator renames each file it
// writes into outdir, so the file's change time is no later than outdir's
// modification time, and it stays a regular file of one link. An edit in
// place (truncated, emptied, overwritten with bytes of the same size) or a
// link made there leaves a later change time; the stamp's own time, moved
// when such a change was seen, keeps it from being seen again once the
// generation it starts has left the file alone (a touched file).
bool changed_behind_the_back(const fs::path &file, const struct timespec &stamp_time,
                             const struct stat &outdir, bool required) {
    struct stat status;
    if (::lstat(file.c_str(), &status) != 0) {
        if (errno == ENOENT) return required;
        fail("cannot read unit file", file, errno);
    }
    if (!later(status.st_ctim, stamp_time)) return false;
    bool as_published = S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                        !later(status.st_ctim, outdir.st_mtim);
    return !as_published;
}

// Whether any of the unit's files in outdir (those of the raw form only
// when there) changed since stamp was written; never before the first stamp.
bool unit_changed_since(const fs::path &stamp, const fs::path &outdir, const std::string &stem) {
    struct stat stamp_status;
    if (::stat(stamp.c_str(), &stamp_status) != 0) return false;
    struct stat outdir_status;
    if (::stat(outdir.c_str(), &outdir_status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        fail("cannot read output directory", outdir, errno);
    }
    unit_file_names unit = unit_files_for(stem);
    raw_file_names raw = raw_files_for(stem);
    const struct timespec &since = stamp_status.st_mtim;
    return changed_behind_the_back(outdir / unit.header, since, outdir_status, true) ||
           changed_behind_the_back(outdir / unit.source, since, outdir_status, true) ||
           changed_behind_the_back(outdir / raw.data_source, since, outdir_status, false) ||
           changed_behind_the_back(outdir / raw.data_file, since, outdir_status, false);
}

// A new modification time for the stamp, its text the same, so that the
// build generates the unit again.
void touch_stamp(const fs::path &file) {
    if (::utimensat(AT_FDCWD, file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
        fail("cannot set the time of stamp file", file, errno);
}

}  // namespace

std::string input_signature(const fs::path &input, const std::vector<std::string> &excluded,
                            const std::vector<std::string> &patterns, bool directory_times) {
    struct stat status;
    if (::stat(input.c_str(), &status) != 0)
        fail("cannot read input (stat)", input, errno == ENOTDIR ? ENOENT : errno);
    signature_walk signature{excluded, patterns, "quennate input stamp 1\n", directory_times};
    if (!S_ISDIR(status.st_mode)) {
        struct stat own;
        if (::lstat(input.c_str(), &own) != 0) fail("cannot read input (lstat)", input, errno);
        signature.add_line(fields_of(own, [&](struct stat &target) {
                               return ::stat(input.c_str(), &target) == 0;
                           }),
                           input.filename().string());
        return signature.text;
    }
    open_directory top(input);
    signature.walk(top, "");
    return signature.text;
}

void write_input_stamp(const fs::path &file, const fs::path &input, std::vector<std::string> excluded,
                       const std::vector<std::string> &patterns, const std::optional<unit_place> &unit,
                       bool directory_times) {
    std::string own = relative_inside(file, input);
    if (!own.empty()) excluded.push_back(own);
    std::string text = input_signature(input, excluded, patterns, directory_times);
    if (holds_text(file, text)) {
        if (unit && unit_changed_since(file, unit->outdir, unit->stem)) touch_stamp(file);
        return;
    }
    // As the generator makes OUTDIR: the build system need not.
    if (file.has_parent_path()) create_directories_noting(file.parent_path(), "the stamp file's directory");
    pending_file stamp(file);
    stamp.put(text);
    stamp.finish();
    publish_all({&stamp});
}

}  // namespace quennate
