// Which directory a descriptor holds, and on which mount: what keeps the
// removal of extras on dir's mount. The mount comes from statx's mount id
// (Linux 5.8 on, through the C library's wrapper), which tells a bind mount
// of dir's own filesystem apart as well; where the system has no such id,
// the device number alone tells another filesystem.
#ifndef QUENNATE_RUNTIME_MOUNT_IDENTITY_HPP
#define QUENNATE_RUNTIME_MOUNT_IDENTITY_HPP

#include <cerrno>   // errno values statx gives where it cannot tell the mount
#include <cstdint>  // std::uint64_t, the mount id

#include <fcntl.h>     // AT_EMPTY_PATH
#include <sys/stat.h>  // fstat; statx and its STATX_ names where the C library has them

namespace quennate_runtime {
namespace {

struct directory_identity {
    dev_t device;
    ino_t inode;
    std::uint64_t mount;  // statx's mount id, when mount_known
    bool mount_known;
    bool mount_root;  // the root of a mount, when the system tells
};

// The one call that differs between systems: sets the mount fields of into
// for fd, or leaves them unknown; 0 or an errno.
#if defined(__linux__) && defined(STATX_MNT_ID) && defined(STATX_ATTR_MOUNT_ROOT)
[[gnu::cold]] inline int read_mount_of(int fd, directory_identity &into) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) {
        // A kernel without statx (the C library then answers from fstat,
        // without the id) or a container's filter refusing it.
        return errno == ENOSYS || errno == EPERM ? 0 : errno;
    }
    into.mount_known = (status.stx_mask & STATX_MNT_ID) != 0;
    into.mount = status.stx_mnt_id;
    into.mount_root = (status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return 0;
}
#else
inline int read_mount_of(int, directory_identity &) { return 0; }
#endif

// fd's inode and mount; 0 or an errno.
[[gnu::cold]] inline int identity_of(int fd, directory_identity &into) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    into = directory_identity{status.st_dev, status.st_ino, 0, false, false};
    return read_mount_of(fd, into);
}

// Whether the directory here, below dir, is on dir's mount: the same mount
// id and no mount's root, or, where the system tells no mount, the same
// filesystem.
inline bool on_mount_of(const directory_identity &dir, const directory_identity &here) {
    if (here.device != dir.device || here.mount_root) return false;
    return !(dir.mount_known && here.mount_known) || here.mount == dir.mount;
}

// Whether both are one directory, reached through one mount.
inline bool same_directory(const directory_identity &a, const directory_identity &b) {
    return a.device == b.device && a.inode == b.inode &&
           (!(a.mount_known && b.mount_known) || a.mount == b.mount);
}

}  // namespace
}  // namespace quennate_runtime

#endif
