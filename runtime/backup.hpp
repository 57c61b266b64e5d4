// Backups: before a file with other content is replaced, its old inode gets
// a second name, NAME + suffix, in the same directory; the rename of the new
// file then leaves the old bytes there without copying them.
#ifndef QUENNATE_RUNTIME_BACKUP_HPP
#define QUENNATE_RUNTIME_BACKUP_HPP

#include <cerrno>  // errno values
#include <string>  // the backup's name

#include <fcntl.h>     // openat, O_PATH
#include <stdio.h>     // renameat
#include <sys/stat.h>  // fstat
#include <unistd.h>    // unlinkat

#include "posix_file.hpp"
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
// and renamed, so an old backup is replaced in one step. 0 or an errno;
// nothing is left on a failure, and a name that no longer holds a regular
// file needs no backup.
inline int keep_backup(linking &way, int parent, const char *name, const char *suffix,
                       const char *temporary_prefix) {
    descriptor old(open_for_backup(parent, name));
    if (!old.is_open()) return errno == ENOENT || errno == ELOOP ? 0 : errno;
    struct stat status {};
    if (::fstat(old.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return 0;
    std::string backup(name);
    backup.append(suffix);
    char temporary[temporary_name_room];
    int error = name_temporary(way, old.get(), parent, temporary_prefix, temporary);
    if (error != 0) return error;
    if (::renameat(parent, temporary, parent, backup.c_str()) != 0) {
        error = errno;
        ::unlinkat(parent, temporary, 0);
        return error;
    }
    return 0;
}

}  // namespace
}  // namespace quennate_runtime

#endif
