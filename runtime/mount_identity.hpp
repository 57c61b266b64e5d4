// Which directory a descriptor holds, and on which mount: what keeps the
// removal of extras on dir's mount. The mount comes from statx's mount id
// (Linux 5.8 on, through the C library's wrapper) or, on older kernels, from
// the descriptor's /proc/self/fdinfo (Linux 3.15 on); it tells a bind mount
// of dir's own filesystem apart as well. Where the system tells no mount,
// the device number alone tells another filesystem.
#ifndef QUENNATE_RUNTIME_MOUNT_IDENTITY_HPP
#define QUENNATE_RUNTIME_MOUNT_IDENTITY_HPP

#include <cerrno>   // errno values statx gives where it cannot tell the mount
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t, the mount id
#include <cstdio>   // snprintf: the fdinfo file's name
#include <cstdlib>  // strtoull: the id in it
#include <cstring>  // strstr, strlen

#include <fcntl.h>     // AT_EMPTY_PATH, O_ flags
#include <sys/stat.h>  // fstat; statx and its STATX_ names where the C library has them
#include <unistd.h>    // read

#include "platform.hpp"
#include "posix_file.hpp"

namespace quennate_runtime {
namespace {

struct directory_identity {
    dev_t device;
    ino_t inode;
    std::uint64_t mount;  // statx's mount id, when mount_known
    bool mount_known;
    bool mount_root;  // the root of a mount, when the system tells
};

// The calls that differ between systems: set the mount fields of into for
// fd, or leave them unknown; 0 or an errno.
#if defined(QUENNATE_RUNTIME_LINUX_EXTRAS) && defined(STATX_MNT_ID) && defined(STATX_ATTR_MOUNT_ROOT)
inline int read_mount_with_statx(int fd, directory_identity &into) {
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
inline int read_mount_with_statx(int, directory_identity &) { return 0; }
#endif

#if defined(QUENNATE_RUNTIME_LINUX_EXTRAS)
// The "mnt_id:" line of fd's /proc/self/fdinfo, the id statx gives; left
// unknown where /proc is not mounted.
inline int read_mount_from_fdinfo(int fd, directory_identity &into) {
    char name[48];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
    descriptor info(open_descriptor(AT_FDCWD, name, O_RDONLY | O_CLOEXEC));
    if (!info.is_open()) return errno == ENOENT || errno == EACCES ? 0 : errno;
    char text[1024];
    std::size_t size = 0;
    while (size < sizeof text - 1) {
        ssize_t got = ::read(info.get(), text + size, sizeof text - 1 - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    text[size] = '\0';
    const char *field = std::strstr(text, "\nmnt_id:");
    if (!field) return 0;
    field += std::strlen("\nmnt_id:");
    char *end = nullptr;
    unsigned long long id = std::strtoull(field, &end, 10);
    if (end == field || (*end != '\n' && *end != '\0')) return 0;
    into.mount = id;
    into.mount_known = true;
    return 0;
}
#else
inline int read_mount_from_fdinfo(int, directory_identity &) { return 0; }
#endif

// fd's inode and mount; 0 or an errno, with the call that failed in call
// where given.
inline int identity_of(int fd, directory_identity &into, const char **call = nullptr) {
    const char *unused = nullptr;
    const char *&failed = call ? *call : unused;
    struct stat status {};
    failed = "fstat";
    if (::fstat(fd, &status) != 0) return errno;
    into = directory_identity{status.st_dev, status.st_ino, 0, false, false};
    failed = "statx";
    int error = read_mount_with_statx(fd, into);
    if (error != 0 || into.mount_known) return error;
    failed = "read";  // of the descriptor's fdinfo
    return read_mount_from_fdinfo(fd, into);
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
