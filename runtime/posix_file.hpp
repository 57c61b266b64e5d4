// Descriptors, whole reads and writes, bits set and read back, a
// directory's names: the system calls as the runtime and the generator both
// use them.
#ifndef QUENNATE_RUNTIME_POSIX_FILE_HPP
#define QUENNATE_RUNTIME_POSIX_FILE_HPP

#include <cerrno>        // errno, EINTR
#include <cstddef>       // std::size_t
#include <cstdlib>       // qsort: names in byte order
#include <cstring>       // strcmp, strlen
#include <string>        // the names' text

#include <dirent.h>    // fdopendir, readdir: a directory's names
#include <fcntl.h>     // openat, fcntl's F_DUPFD_CLOEXEC
#include <sys/stat.h>  // fchmod, fstat: bits set and read back
#include <unistd.h>    // read, write, close, ftruncate, lseek
#if defined(__linux__)
#include <sys/vfs.h>  // fstatfs: which filesystem a directory is on
#endif

#include "errors.hpp"

#include "platform.hpp"

namespace quennate_runtime {
namespace {

// An open file descriptor, closed when it goes.
class descriptor {
public:
    explicit descriptor(int opened = -1) : fd_(opened) {}
    descriptor(descriptor &&other) noexcept : fd_(other.release()) {}
    descriptor &operator=(descriptor &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Hands the descriptor over: it is no longer closed here.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// fd moved above the standard streams: a descriptor the runtime opens is
// never 0, 1 or 2, even where the caller closed them (a daemon does), so
// that what the caller later reads or writes there never reaches it. -1
// (errno set, fd closed) when it cannot be moved. For what exists already;
// a new file is made by temporary_file's functions, which never use one
// that came out at 0, 1 or 2. Out of line and cold: it is rare.
[[gnu::noinline, gnu::cold]]
inline int above_standard_streams(int fd) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// openat for every file and directory the runtime opens that exists: dir
// may be AT_FDCWD. Never returns 0, 1 or 2.
inline int open_descriptor(int dir, const char *name, int flags, mode_t mode = 0) {
    int fd = ::openat(dir, name, flags, mode);
    return fd < 0 || fd > 2 ? fd : above_standard_streams(fd);
}

// Gives each name in the directory fd but "." and ".." to each, read
// through a descriptor of its own, so that fd is left where it stood. 0 or
// an errno, with the call that failed in call.
template <class Each>
int for_each_name(int fd, Each each, const char *&call) {
    int own = open_descriptor(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    call = own < 0 ? "openat" : "fdopendir";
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
            call = "readdir";
            break;
        }
        const char *name = item->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        each(name);
    }
    ::closedir(listing);
    return error;
}

inline int compare_names(const void *a, const void *b) {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// Names in byte order, so that what is done with them comes out the same on
// every run: one text of NUL-ended names, and pointers into it once sorted.
struct sorted_names {
    std::string text;
    const char **names = nullptr;
    std::size_t count = 0;
    sorted_names() = default;
    sorted_names(const sorted_names &) = delete;
    sorted_names &operator=(const sorted_names &) = delete;
    ~sorted_names() { delete[] names; }

    void add(const char *name) { text.append(name, std::strlen(name) + 1); }
    // Points names at every name in text, in byte order.
    void sort() {
        count = 0;
        for (std::size_t at = 0; at < text.size(); at += std::strlen(text.c_str() + at) + 1) ++count;
        delete[] names;
        names = new const char *[count + 1];
        std::size_t n = 0;
        for (std::size_t at = 0; at < text.size(); at += std::strlen(text.c_str() + at) + 1)
            names[n++] = text.c_str() + at;
        std::qsort(names, count, sizeof *names, compare_names);
    }
};

// Whether fd is on one of the kernel's own local disk or memory filesystems
// (ext2/3/4, XFS, Btrfs, tmpfs), which set every bit fchmod asks for but
// the set-ID ones (those it may drop) and report a failed write at the
// write or at fsync, never only at close: none of them asks the filesystem
// anything at close. Anything else (NFS, CIFS, FUSE, another system) may
// keep other bits or tell of a failed write only when the file is closed,
// and is asked both.
inline bool is_plain_local_filesystem(int fd) {
#if defined(__linux__)
    struct statfs about {};
    if (::fstatfs(fd, &about) != 0) return false;
    switch (static_cast<unsigned long long>(about.f_type) & 0xffffffffull) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
        return true;
    default:
        return false;
    }
#else
    (void)fd;
    return false;
#endif
}

// The bits the kernel may drop from what fchmod asks without an error, even
// on a filesystem that keeps every other: the set-group-ID bit of a file
// whose group the caller is not in (a file made in a set-group-ID
// directory), and with it the set-user-ID and sticky bits.
constexpr mode_t bits_the_kernel_may_drop = 07000;

// Sets fd's permission bits to exactly permissions and reads them back from
// the descriptor, since the system may drop bits without an error (the
// set-group-ID bit of a file whose group the caller is not in, a
// filesystem without modes); on a plain local filesystem (plain_filesystem)
// only where set-ID or sticky bits are asked, the only ones it may drop.
// 0 or the errno of a failed call, which call then names where given;
// EPERM when other bits came out, which got then holds (it is permissions
// otherwise).
inline int set_permissions_exactly(int fd, mode_t permissions, mode_t &got, const char **call = nullptr,
                                   bool plain_filesystem = false) {
    got = permissions;
    const char *unused = nullptr;
    const char *&failed = call ? *call : unused;
    failed = "fchmod";
    if (::fchmod(fd, permissions) != 0) return errno;
    if (plain_filesystem && (permissions & bits_the_kernel_may_drop) == 0) return 0;
    struct stat status {};
    failed = "fstat";
    if (::fstat(fd, &status) != 0) return errno;
    got = status.st_mode & 07777;
    return got == permissions ? 0 : EPERM;
}

// Writes all size bytes; false on a failure (errno tells, or is left as it
// was when a write returned 0).
inline bool write_all(int fd, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads exactly size bytes from where fd stands; false at an earlier end of
// the file or a failed read.
inline bool read_exactly(int fd, unsigned char *data, std::size_t size) {
    while (size > 0) {
        ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace
}  // namespace quennate_runtime

#endif
