#include "generator.hpp"

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace quennate {

namespace {

// call: the one that failed, for the message.
[[noreturn]] void cannot_read_directory(const fs::path &path, int error, const char *call) {
    throw fs::filesystem_error(std::string("cannot read directory (") + call + ")", path,
                               std::error_code(error, std::generic_category()));
}

// Closes fd keeping errno, for the error being reported.
void close_quietly(int fd) {
    int error = errno;
    if (fd >= 0 && fd != AT_FDCWD) ::close(fd);
    errno = error;
}

}  // namespace

int open_long(const fs::path &path, int flags) {
    const std::string &text = path.native();
    if (text.size() < PATH_MAX) return ::open(text.c_str(), flags);
    int directory = AT_FDCWD;
    std::size_t at = 0;
    while (text.size() - at >= PATH_MAX) {
        std::size_t cut = text.rfind('/', at + PATH_MAX - 1);
        if (cut == std::string::npos || cut < at) {  // one name longer than any path may be
            close_quietly(directory);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string part = cut == 0 ? "/" : text.substr(at, cut - at);
        at = cut + 1;
        if (part.empty()) continue;  // "//"
        int next = ::openat(directory, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close_quietly(directory);
        if (next < 0) return -1;
        directory = next;
    }
    int fd = ::openat(directory, text.c_str() + at, flags);
    close_quietly(directory);
    return fd;
}

open_directory::open_directory(const fs::path &path)
    : open_directory(open_long(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC), path) {}

open_directory::open_directory(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {
    if (fd_ < 0) cannot_read_directory(path_, errno, "open");
    struct stat status;
    if (::fstat(fd_, &status) != 0) {
        close_quietly(fd_);
        cannot_read_directory(path_, errno, "fstat");
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
}

open_directory::~open_directory() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> open_directory::names() {
    int copy = ::dup(fd_);
    if (copy < 0) cannot_read_directory(path_, errno, "dup");
    DIR *stream = ::fdopendir(copy);
    if (!stream) {
        close_quietly(copy);
        cannot_read_directory(path_, errno, "fdopendir");
    }
    ::rewinddir(stream);  // the copy shares the offset of any earlier listing
    std::vector<std::string> found;
    for (;;) {
        errno = 0;
        const dirent *child = ::readdir(stream);
        if (!child) break;
        std::string_view name = child->d_name;
        if (name != "." && name != "..") found.emplace_back(name);
    }
    int error = errno;
    ::closedir(stream);
    if (error != 0) cannot_read_directory(path_, error, "readdir");
    return found;
}

bool open_directory::status_of(const std::string &name, struct stat &status, bool follow) const {
    return ::fstatat(fd_, name.c_str(), &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool open_directory::link_target(const std::string &name, std::string &target) const {
    for (std::size_t room = 256;; room *= 2) {
        target.assign(room, '\0');
        ssize_t got = ::readlinkat(fd_, name.c_str(), target.data(), room);
        if (got < 0) return false;
        if (static_cast<std::size_t>(got) < room) {
            target.resize(static_cast<std::size_t>(got));
            return true;
        }
    }
}

void open_directory::descend(const std::string &name,
                             const std::function<void(open_directory &)> &visit) {
    fs::path child_path = path_ / name;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    open_directory child(::openat(fd_, name.c_str(), flags), child_path);
    ::close(fd_);
    fd_ = -1;
    visit(child);
    reopen_from(child.fd_);
}

// Through "..", unless the child may be listed but not searched: then by
// path, a directory at a time.
void open_directory::reopen_from(int child) {
    fd_ = ::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 && errno == EACCES) fd_ = open_long(path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) cannot_read_directory(path_, errno, "open");
    struct stat status;
    if (::fstat(fd_, &status) != 0) cannot_read_directory(path_, errno, "fstat");
    // Moved while its subdirectory was read: what ".." gives is another.
    if (status.st_dev != device_ || status.st_ino != inode_)
        throw fs::filesystem_error("directory moved while being read", path_,
                                   std::error_code(ENOENT, std::generic_category()));
}

}  // namespace quennate
