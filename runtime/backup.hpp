// Backups: before a file with other content is replaced, its old inode gets
// a second name, NAME + suffix, in the same directory; the rename of the new
// file then leaves the old bytes there without copying them.
#ifndef QUENNATE_RUNTIME_BACKUP_HPP
#define QUENNATE_RUNTIME_BACKUP_HPP

#include <cerrno>   // errno values
#include <climits>  // NAME_MAX, where the directory tells no limit of its own
#include <cstddef>  // std::size_t
#include <cstring>  // strlen
#include <string>   // the backup's name

#include <fcntl.h>     // openat, O_PATH
#include <stdio.h>     // renameat
#include <sys/stat.h>  // fstat
#include <unistd.h>    // unlinkat, fpathconf

#include "walk_options.hpp"
#include "path_index.hpp"
#include "posix_file.hpp"
#include "stored_table.hpp"
#include "target_tree.hpp"
#include "temporary_file.hpp"

namespace quennate_runtime {
namespace {

// The file at name in parent, opened without following a link and without
// the right to read it (a backup needs none); -1 and errno otherwise.
inline int open_for_backup(int parent, const char *name) {
#ifdef O_PATH
    return ::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
    return ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
#endif
}

// Gives the regular file at name in parent the name name + suffix as well,
// replacing what had that name: the inode that was opened gets it, whatever
// may have taken its place since. It is linked under a temporary name first
// and renamed, so an old backup is replaced in one step. 0 or an errno, with
// the call that failed in call; nothing is left on a failure, and a name
// that no longer holds a regular file needs no backup.
inline int keep_backup(linking &way, int parent, const char *name, const char *suffix,
                                     const char *temporary_prefix, const char *&call) {
    call = "openat";
    descriptor old(open_for_backup(parent, name));
    if (!old.is_open()) return errno == ENOENT || errno == ELOOP ? 0 : errno;
    struct stat status {};
    call = "fstat";
    if (::fstat(old.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return 0;
    std::string backup(name);
    backup.append(suffix);
    char temporary[temporary_name_room];
    descriptor held(hold_existing(old.get()));  // so no other run's sweep takes the name
    call = "linkat";
    int error = name_temporary(way, old.get(), parent, temporary_prefix, temporary);
    if (error != 0) return error;
    call = "renameat";
    if (::renameat(parent, temporary, parent, backup.c_str()) != 0) {
        error = errno;
        ::unlinkat(parent, temporary, 0);
        return error;
    }
    return 0;
}

// A backup must never take the name of an entry, nor of a directory an
// entry lies in: entries a and a.orig with the suffix .orig would have the
// user's a.orig replaced by the old a. Refused before anything is looked
// at, naming the entry whose name a backup would take.
inline void check_backup_names(const stored_table &table, const walk_options &how, const std::string &dir) {
    if (!keeps_backups(how)) return;
    std::string backup;
    for (std::size_t i = 0; i < table.count; ++i) {
        if (is_directory_entry(table, i)) continue;
        backup.assign(path_of(table, i));
        backup.append(how.backup_suffix);
        bool taken = row_of_path(table, backup.data(), backup.size()) < table.count;
        backup.append("/", 1);
        taken = taken || leads_to_entry(table, backup.data(), backup.size());
        if (taken)
            fail("cannot recreate: the backup suffix would give a backup the name of an entry",
                 joined(dir, backup.data(), backup.size() - 1), EINVAL);
    }
}

// A backup name longer than the directory takes fails the link, so
// verification must say so as recreation would; checked before anything
// is written for the file.
inline void check_backup_name_length(int parent, const char *name, const char *suffix,
                                     const entry_place &target) {
    errno = 0;
    long room = ::fpathconf(parent, _PC_NAME_MAX);
    if (room < 0) {
        if (errno == 0) return;  // no limit
        room = NAME_MAX;
    }
    if (std::strlen(name) + std::strlen(suffix) > static_cast<std::size_t>(room))
        fail("cannot keep a backup of the file: its name with the suffix is longer than the system allows",
             target, ENAMETOOLONG);
}

}  // namespace
}  // namespace quennate_runtime

#endif
