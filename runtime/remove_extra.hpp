// What stands below dir that the unit does not hold: found by reading the
// directories the entries lead through, each opened relative to the one
// above without following links, and removed (or, verifying, reported).
// An extra directory goes with everything in it, as one change.
#ifndef QUENNATE_RUNTIME_REMOVE_EXTRA_HPP
#define QUENNATE_RUNTIME_REMOVE_EXTRA_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <cstdlib>  // qsort: each directory's names in byte order
#include <cstring>  // strlen, memcmp
#include <string>   // paths

#include <dirent.h>    // fdopendir, readdir
#include <fcntl.h>     // openat, AT_ flags
#include <sys/stat.h>  // fstatat, fstat
#include <unistd.h>    // unlinkat, close

#include "changes.hpp"
#include "durable.hpp"
#include "path_index.hpp"
#include "stored_table.hpp"
#include "posix_file.hpp"
#include "target_tree.hpp"

namespace quennate_runtime {
namespace {

// The names in a directory but "." and "..", in byte order, so that the
// removals come out the same on every run: one text of NUL-ended names and
// pointers into it.
struct directory_names {
    std::string text;
    const char **names = nullptr;
    std::size_t count = 0;
    directory_names() = default;
    directory_names(const directory_names &) = delete;
    directory_names &operator=(const directory_names &) = delete;
    ~directory_names() { delete[] names; }
};

// Reads the names of the directory fd through a descriptor of its own, so
// fd is left as it was; 0 or an errno.
inline int read_names(int fd, directory_names &into) {
    int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = own < 0 ? nullptr : ::fdopendir(own);
    if (!listing) {
        int error = errno;
        if (own >= 0) ::close(own);
        return error;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        struct dirent *item = ::readdir(listing);
        if (!item) {
            error = errno;
            break;
        }
        const char *name = item->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        into.text.append(name, std::strlen(name) + 1);
    }
    ::closedir(listing);
    for (std::size_t at = 0; at < into.text.size(); at += std::strlen(into.text.c_str() + at) + 1)
        ++into.count;
    into.names = new const char *[into.count + 1];
    std::size_t n = 0;
    for (std::size_t at = 0; at < into.text.size(); at += std::strlen(into.text.c_str() + at) + 1)
        into.names[n++] = into.text.c_str() + at;
    std::qsort(into.names, into.count, sizeof *into.names, compare_names);
    return error;
}

struct sweep {
    target_tree &tree;
    const stored_table &table;
    bool verify;
    const walk_options &how;
};

// What a name below dir is to the sweep.
enum class standing { kept, led_through, extra };

// path is the name's path below dir; prefix_end where its directory's
// prefix (up to its "/") ends.
standing standing_of(const sweep &walk, std::string &path, std::size_t prefix_end) {
    const stored_table &table = walk.table;
    std::size_t row = row_of_path(table, path.data(), path.size());
    if (row < table.count) return is_directory_entry(table, row) ? standing::led_through : standing::kept;
    path.append("/", 1);
    bool leads = leads_to_entry(table, path.data(), path.size());
    path.resize(path.size() - 1);
    if (leads) return standing::led_through;
    if (keeps_backups(walk.how)) {
        // The backup of an entry's file, NAME + suffix, stays with it.
        std::size_t suffix = std::strlen(walk.how.backup_suffix);
        if (path.size() > prefix_end + suffix &&
            std::memcmp(path.data() + path.size() - suffix, walk.how.backup_suffix, suffix) == 0) {
            row = row_of_path(table, path.data(), path.size() - suffix);
            if (row < table.count && !is_directory_entry(table, row)) return standing::kept;
        }
    }
    return standing::extra;
}

// An error naming path below dir (a directory's with or without its "/").
[[noreturn]] void fail_below(const sweep &walk, const char *what, const std::string &path, int error) {
    std::size_t length = path.size() - (!path.empty() && path[path.size() - 1] == '/' ? 1 : 0);
    fail(what, length == 0 ? walk.tree.root : joined(walk.tree.root, path.data(), length), error);
}

// Goes through the directory fd, whose path below dir is path ("" or ending
// in "/"), which is given back as it came. Inside an extra directory
// (all_extra) everything goes, and the directory's own change stands for
// it; elsewhere what the table holds stays, the directories it leads
// through are gone through in turn, and anything else goes with its line
// and its change. A directory on another filesystem than the one holding
// it (a mount point) is refused before anything in it is removed; nothing
// is ever followed, and what is already gone counts as removed. True when
// anything was (or would be) removed.
bool sweep_directory(const sweep &walk, int fd, std::string &path, bool all_extra) {
    struct stat here {};
    directory_names names;
    int error = ::fstat(fd, &here) != 0 ? errno : read_names(fd, names);
    if (error != 0) fail_below(walk, "cannot read directory", path, error);
    const std::size_t prefix_end = path.size();
    bool found = false, removed = false;
    for (std::size_t i = 0; i < names.count; ++i) {
        const char *name = names.names[i];
        path.append(name, std::strlen(name));
        standing is = all_extra ? standing::extra : standing_of(walk, path, prefix_end);
        if (is == standing::kept) {
            path.resize(prefix_end);
            continue;
        }
        struct stat status {};
        bool gone = ::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0;
        if (gone && errno != ENOENT) fail_below(walk, "cannot remove", path, errno);
        bool directory = !gone && S_ISDIR(status.st_mode);
        if (is == standing::led_through && !directory) {
            // What the entries' own decisions replace or refuse.
            path.resize(prefix_end);
            continue;
        }
        if (directory && (is == standing::led_through || !walk.verify)) {
            if (is == standing::extra && status.st_dev != here.st_dev)
                fail_below(walk, "cannot remove: another filesystem is mounted there", path, EBUSY);
            descriptor inside(open_directory_below(fd, name));
            if (!inside.is_open() && errno != ENOENT) fail_below(walk, "cannot open directory", path, errno);
            if (inside.is_open()) {
                path.append("/", 1);
                bool below = sweep_directory(walk, inside.get(), path, is == standing::extra);
                path.resize(path.size() - 1);
                found = found || below;
            }
        }
        if (is == standing::extra) {
            if (!walk.verify && !gone && ::unlinkat(fd, name, directory ? AT_REMOVEDIR : 0) != 0 &&
                errno != ENOENT)
                fail_below(walk, "cannot remove", path, errno);
            if (!all_extra)
                note_change(walk.how, path.c_str(), path.size(), prefix_end, change_kind::removed, "removed",
                            walk.verify);
            found = removed = true;
        }
        path.resize(prefix_end);
    }
    if (removed && !all_extra && !walk.verify && walk.how.flushes)
        note_touched(*walk.how.flushes, path.data(), prefix_end == 0 ? 0 : prefix_end - 1, false);
    return found;
}

// Removes, or verifying reports, whatever below dir is neither an entry's
// file, nor a recorded directory, nor a directory on the way to one; dir
// itself and what is above it are never touched. A dir that is missing has
// nothing extra. True when anything was (or would be) removed.
bool remove_extra(target_tree &tree, const stored_table &table, bool verify, const walk_options &how) {
    int root = open_root(tree, false);
    if (root < 0) return false;
    std::string path;
    return sweep_directory(sweep{tree, table, verify, how}, root, path, false);
}

}  // namespace
}  // namespace quennate_runtime

#endif
