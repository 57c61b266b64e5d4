// Descriptors, whole reads and writes, and the error every failure raises:
// the system calls as the runtime and the generator both use them.
#ifndef QUENNATE_RUNTIME_POSIX_FILE_HPP
#define QUENNATE_RUNTIME_POSIX_FILE_HPP

#include <cerrno>        // errno, EINTR
#include <cstddef>       // std::size_t
#include <filesystem>    // std::filesystem::filesystem_error, the errors units raise
#include <string>        // the path an error names
#include <system_error>  // std::error_code carried by those errors

#include <fcntl.h>     // openat, fcntl's F_DUPFD_CLOEXEC
#include <sys/stat.h>  // fchmod, fstat: bits set and read back
#include <unistd.h>    // read, write, close, ftruncate, lseek

#include "platform.hpp"

namespace quennate_runtime {
namespace {

namespace fs = std::filesystem;

// The path is taken by value and moved into the error, which spares every
// unit the path constructor template for strings.
[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail(const char *what, std::string path, int error) {
    throw fs::filesystem_error(what, fs::path(std::move(path)),
                               std::error_code(error, std::generic_category()));
}

// Raises "<doing>: <call> failed", so that the message names the system call
// that returned the error, as strace would show it.
[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail_call(const char *doing, const char *call, std::string path, int error) {
    std::string what(doing);
    what.append(": ").append(call).append(" failed");
    fail(what.c_str(), std::move(path), error);
}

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
// that what the caller writes to its standard error cannot land in a file
// being written. A write another thread makes to 0, 1 or 2 in the instant
// before the move still lands in a file just created there, so such a file
// (created) is emptied once moved. -1 (errno set, fd closed) when it cannot
// be moved. Out of line and cold: it is rare, and each unit compiles it once.
[[gnu::noinline, gnu::cold]]
inline int above_standard_streams(int fd, bool created) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    if (moved >= 0 && created && (::ftruncate(moved, 0) != 0 || ::lseek(moved, 0, SEEK_SET) != 0)) {
        error = errno;
        ::close(moved);
        moved = -1;
    }
    errno = error;
    return moved;
}

// openat for every file and directory the runtime opens: dir may be
// AT_FDCWD. Never returns 0, 1 or 2. A file that open creates is the
// caller's to remove should this fail.
inline int open_descriptor(int dir, const char *name, int flags, mode_t mode = 0) {
    bool created = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
#if defined(QUENNATE_RUNTIME_LINUX_EXTRAS) && defined(O_TMPFILE)
    created = created || (flags & O_TMPFILE) == O_TMPFILE;
#endif
    int fd = ::openat(dir, name, flags, mode);
    return fd < 0 || fd > 2 ? fd : above_standard_streams(fd, created);
}

// Sets fd's permission bits to exactly permissions and reads them back from
// the descriptor, since the system may drop bits without an error (the
// set-group-ID bit of a file whose group the caller is not in, a
// filesystem without modes). 0 or the errno of a failed call, which call
// then names where given; EPERM when other bits came out, which got then
// holds (it is permissions otherwise).
inline int set_permissions_exactly(int fd, mode_t permissions, mode_t &got, const char **call = nullptr) {
    got = permissions;
    const char *unused = nullptr;
    const char *&failed = call ? *call : unused;
    failed = "fchmod";
    if (::fchmod(fd, permissions) != 0) return errno;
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
