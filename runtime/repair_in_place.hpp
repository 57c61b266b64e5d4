// Repairing a file's bits on the file itself, and when that is safe: a
// chmod through a descriptor changes the inode, whatever other names it has
// by then, so it is done only where no other user can give the inode a name
// here or take this one away between looking and changing.
#ifndef QUENNATE_RUNTIME_REPAIR_IN_PLACE_HPP
#define QUENNATE_RUNTIME_REPAIR_IN_PLACE_HPP

#include <sys/stat.h>  // fstat, fchmod
#include <unistd.h>    // geteuid

#include "posix_file.hpp"
#include "target_tree.hpp"

namespace quennate_runtime {
namespace {

// Whether only the running user (and root, who can do anything anyway) can
// add or remove names in the directory dir: it is the running user's and
// neither its group nor others may write in it, as read from its
// descriptor. Then the file opened there stays the one at its name, and the
// link count read from it can only have grown since by a name someone gave
// that very file. Its group bits show an ACL's mask, which bounds every
// named user and group, so an ACL granting someone else write shows here
// too. A sticky directory that others may write in does not count: whether
// the file there is safe would turn on who owns it and on who may link what
// (fs.protected_hardlinks, a setting of the system a unit cannot rely on);
// the file is written anew there, as tar -x does everywhere.
inline bool names_only_ours(int dir) {
    struct stat status {};
    if (::fstat(dir, &status) != 0) return false;
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Sets the bits of the open file to permissions on the file itself and
// reads them back. False, the file as it was, where that fails: the running
// user may not (another user's file: it is replaced instead, as one with
// other bytes would be), or the system kept other bits (a set-group-ID bit
// for a group the running user is not in: a new file is the running user's
// and may take them, or its own check raises). Writing the file anew
// raises whatever else is wrong (a read-only filesystem).
inline bool repaired_in_place(int file, mode_t permissions) {
    struct stat before {};
    mode_t got = permissions;
    if (::fstat(file, &before) == 0 && set_permissions_exactly(file, permissions, got) == 0)
        return true;
    // Put back, so that a rewrite that fails too leaves the old file.
    if (got != permissions) ::fchmod(file, before.st_mode & 07777);
    return false;
}

}  // namespace
}  // namespace quennate_runtime

#endif
