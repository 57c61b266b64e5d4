// What stands below dir that the unit does not hold: found by reading the
// directories the entries lead through, each opened relative to the one
// above without following links, and removed (or, verifying, reported).
// An extra directory goes with everything in it, as one change.
#ifndef QUENNATE_RUNTIME_REMOVE_EXTRA_HPP
#define QUENNATE_RUNTIME_REMOVE_EXTRA_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <cstdlib>  // qsort: each directory's names in byte order
#include <cstring>  // strcmp, strlen, memcmp
#include <string>   // paths

#include <dirent.h>    // fdopendir, readdir
#include <fcntl.h>     // openat, AT_ flags
#include <sys/stat.h>  // fstatat, fstat
#include <unistd.h>    // unlinkat, close

#include "changes.hpp"
#include "durable.hpp"
#include "entry_table.hpp"
#include "path_index.hpp"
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

inline bool is_dot_or_dot_dot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the names of the directory fd (through a descriptor of its own, so
// fd is left as it was); path names it in an error.
inline void read_names(int fd, const std::string &path, directory_names &into) {
    int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) fail("cannot read directory", path, errno);
    DIR *listing = ::fdopendir(own);
    if (!listing) {
        int error = errno;
        ::close(own);
        fail("cannot read directory", path, error);
    }
    int error = 0;
    for (;;) {
        errno = 0;
        struct dirent *item = ::readdir(listing);
        if (!item) {
            error = errno;
            break;
        }
        if (!is_dot_or_dot_dot(item->d_name))
            into.text.append(item->d_name, std::strlen(item->d_name) + 1);
    }
    ::closedir(listing);
    if (error != 0) fail("cannot read directory", path, error);
    for (std::size_t at = 0; at < into.text.size(); at += std::strlen(into.text.c_str() + at) + 1)
        ++into.count;
    into.names = new const char *[into.count + 1];
    std::size_t n = 0;
    for (std::size_t at = 0; at < into.text.size(); at += std::strlen(into.text.c_str() + at) + 1)
        into.names[n++] = into.text.c_str() + at;
    std::qsort(into.names, into.count, sizeof *into.names, compare_paths);
}

// Removes name in parent and, for a directory, everything in it, never
// following a link (a link is removed itself). A directory on another
// filesystem than device (a mount point) is refused before anything in it
// is touched. Something already gone counts as removed.
inline void remove_thing(int parent, const char *name, const std::string &path, dev_t device) {
    struct stat status {};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail("cannot remove", path, errno);
    }
    if (S_ISDIR(status.st_mode)) {
        if (status.st_dev != device) fail("cannot remove: another filesystem is mounted there", path, EBUSY);
        descriptor inside(open_directory_below(parent, name));
        if (inside.is_open()) {
            directory_names names;
            read_names(inside.get(), path, names);
            for (std::size_t i = 0; i < names.count; ++i)
                remove_thing(inside.get(), names.names[i],
                             joined(path, names.names[i], std::strlen(names.names[i])), device);
            inside.reset();
            if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                fail("cannot remove", path, errno);
            return;
        }
        if (errno == ENOENT) return;
        if (errno != ENOTDIR && errno != ELOOP) fail("cannot open directory", path, errno);
        // No longer a directory: removed as what it is now.
    }
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) fail("cannot remove", path, errno);
}

// Whether path (below dir) is the backup of an entry's file, kept when the
// walk keeps backups.
inline bool is_backup_of_entry(const entry_table &table, const walk_options &how, const std::string &path) {
    if (!keeps_backups(how)) return false;
    std::size_t suffix = std::strlen(how.backup_suffix);
    if (path.size() <= suffix || path.compare(path.size() - suffix, suffix, how.backup_suffix) != 0)
        return false;
    std::size_t row = row_of_path(table, path.data(), path.size() - suffix);
    return row < table.count && !is_directory_entry(table, row);
}

struct sweep {
    target_tree &tree;
    const entry_table &table;
    bool verify;
    const walk_options &how;
};

// Goes through the directory fd, at prefix below dir ("" or "a/b/"): what
// the table holds stays, the directories it leads through are gone through
// in turn, and anything else is removed with its line and its change; true
// when anything was (or would be).
inline bool sweep_directory(const sweep &walk, int fd, const std::string &prefix) {
    const std::string where = prefix.empty() ? walk.tree.root
                                             : joined(walk.tree.root, prefix.c_str(), prefix.size() - 1);
    struct stat status {};
    if (::fstat(fd, &status) != 0) fail("cannot read directory", where, errno);
    directory_names names;
    read_names(fd, where, names);
    bool removed_any = false, found_any = false;
    for (std::size_t i = 0; i < names.count; ++i) {
        const char *name = names.names[i];
        std::string path = prefix + name;
        std::size_t row = row_of_path(walk.table, path.data(), path.size());
        bool recorded_directory = row < walk.table.count && is_directory_entry(walk.table, row);
        if (row < walk.table.count && !recorded_directory) continue;
        std::string below = path + "/";
        if (recorded_directory || leads_to_entry(walk.table, below.data(), below.size())) {
            descriptor inside(open_directory_below(fd, name));
            if (inside.is_open())
                found_any = sweep_directory(walk, inside.get(), below) || found_any;
            else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
                fail("cannot open directory", joined(where, name, std::strlen(name)), errno);
            // Anything else there is what the entries' own decisions replace or refuse.
            continue;
        }
        if (is_backup_of_entry(walk.table, walk.how, path)) continue;
        if (!walk.verify) {
            remove_thing(fd, name, joined(where, name, std::strlen(name)), status.st_dev);
            removed_any = true;
        }
        note_change(walk.how, path, prefix.size(), change_kind::removed, "removed", walk.verify);
        found_any = true;
    }
    if (removed_any && walk.how.flushes)
        note_touched(*walk.how.flushes, std::string(prefix, 0, prefix.empty() ? 0 : prefix.size() - 1));
    return found_any;
}

// Removes, or verifying reports, whatever below dir is neither an entry's
// file, nor a recorded directory, nor a directory on the way to one; dir
// itself and what is above it are never touched. A dir that is missing has
// nothing extra. True when anything was (or would be) removed.
inline bool remove_extra(target_tree &tree, const entry_table &table, bool verify, const walk_options &how) {
    int root = open_root(tree, false);
    if (root < 0) return false;
    return sweep_directory(sweep{tree, table, verify, how}, root, std::string());
}

}  // namespace
}  // namespace quennate_runtime

#endif
