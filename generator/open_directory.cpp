/*
 * Reads the input tree on POSIX systems: statuses, directory listings, link targets and file
 * bytes. An open_directory looks its children up relative to its own descriptor, not by path. Its
 * descend closes that descriptor while a visitor works on the child, then gets it back from the
 * child, so the visitor must leave the child open. An input_file reads one regular file piece by
 * piece. Both classes open a path given whole through open_long, which walks one too long for a
 * single call.
 */
#include "generator.hpp"

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The units' descriptor and failures serve here too.
#include "../runtime/posix_file.hpp"

namespace quennate {

namespace {

// call: the one that failed, for the message.
[[noreturn]] void cannot_read_directory(const fs::path &path, int error, const char *call) {
    throw fs::filesystem_error(std::string("cannot read directory (") + call + ")", path,
                               std::error_code(error, std::generic_category()));
}

// Closes fd keeping errno, for the error being reported.
void close_quietly(int fd) {
    // AT_FDCWD is a marker and no descriptor of ours, so open_long can pass its starting value
    // here too.
    int error = errno;
    if (fd >= 0 && fd != AT_FDCWD) ::close(fd);
    errno = error;
}

fs::file_type type_of(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISCHR(mode)) return fs::file_type::character;
    return fs::file_type::unknown;
}

// The mask 07777 keeps the set-ID and sticky bits beside the nine rwx bits, and drops the file
// type, which goes into node.type.
node_status node_status_of(const struct stat &status) {
    node_status node;
    node.type = type_of(status.st_mode);
    node.size = static_cast<std::uintmax_t>(status.st_size);
    node.permissions = static_cast<unsigned>(status.st_mode & 07777);
    node.mtime_seconds = status.st_mtim.tv_sec;
    node.mtime_nanoseconds = static_cast<unsigned>(status.st_mtim.tv_nsec);
    node.device = status.st_dev;
    node.inode = status.st_ino;
    node.links = status.st_nlink;
    return node;
}

using quennate_runtime::fail;

}  // namespace

// On failure status is left as it was and errno says why.
bool status_at(const fs::path &path, node_status &status, bool follow) {
    struct stat found;
    if ((follow ? ::stat(path.c_str(), &found) : ::lstat(path.c_str(), &found)) != 0) return false;
    status = node_status_of(found);
    return true;
}

// Gives 0 or the errno value, EEXIST included, so the caller decides whether an existing directory
// matters. The umask still cuts 0777 down.
int make_directory(const fs::path &path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

// A POSIX path is plain bytes, so these convert nothing, whatever the encoding of a name.
fs::path path_from_text(const std::string &text) { return fs::path(text); }
std::string text_of(const fs::path &path) { return path.string(); }
std::string generic_text_of(const fs::path &path) { return path.generic_string(); }
fs::path child_path(const fs::path &where, const std::string &name) { return where / name; }

// Opened as the walk saw it, a regular file, never blocking on what stands there now.
input_file::input_file(const fs::path &source)
    : source_(source), fd_(open_long(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) fail("cannot read (open)", source, errno);
    struct stat info;
    if (::fstat(fd_, &info) != 0) {
        // close may change errno, so it is saved first. The descriptor is closed by hand because a
        // constructor that throws never gets its destructor run.
        int error = errno;
        ::close(fd_);
        fail("cannot read (fstat)", source, error);
    }
    // O_NONBLOCK lets even a FIFO without a writer open at once; it is turned away here, before
    // any read.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        fail("no longer a regular file", source, EINVAL);
    }
}

input_file::~input_file() { ::close(fd_); }

// May give fewer bytes than wanted, and gives 0 at the end of the file, so callers have to loop.
std::size_t input_file::read_some(unsigned char *into, std::size_t wanted) {
    for (;;) {
        ssize_t got = ::read(fd_, into, wanted);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail("cannot read (read)", source_, errno);
    }
}

// What is read past the walked size to see that the file ends there: some
// files (/proc's pagemap) refuse reads that are not a multiple of 8.
bool input_file::goes_on() {
    unsigned char beyond[4096];
    for (;;) {
        ssize_t got = ::read(fd_, beyond, sizeof beyond);
        // An error other than EINTR leaves got at -1, which is not 0 and so counts as going on.
        if (got >= 0 || errno != EINTR) return got != 0;
    }
}

// PATH_MAX counts the closing null, so a single open takes at most PATH_MAX - 1 bytes. With 4096,
// a path of 5000 bytes whose last "/" in reach is at 4090 is opened in two steps: the first 4090
// bytes as a directory, then the other 909 relative to it. Gives -1 with errno set on failure, as
// open does.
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
        // O_PATH asks for no read permission on the directories passed through, only for the right
        // to search them.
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
        // Keeps fstat's errno for the next line; the destructor does not run for an object whose
        // constructor throws.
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
    // closedir closes the descriptor its stream was made from, so the stream gets a copy and fd_
    // stays open.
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
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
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

bool open_directory::look_at(const std::string &name, node_status &status, bool follow) const {
    struct stat found;
    if (!status_of(name, found, follow)) return false;
    status = node_status_of(found);
    return true;
}

bool open_directory::link_target(const std::string &name, std::string &target) const {
    // readlinkat cuts a long target without a word, so a full buffer proves nothing: a target of
    // exactly 256 bytes is read again with room for 512.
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

// Only the child's descriptor is held during visit, so a deep tree does not use up descriptors
// level by level.
void open_directory::descend(const std::string &name,
                             const std::function<void(open_directory &)> &visit) {
    fs::path child_path = path_ / name;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    open_directory child(::openat(fd_, name.c_str(), flags), child_path);
    ::close(fd_);
    // If visit throws, this tells the destructor that there is nothing left to close.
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
    // The device and inode noted by the constructor show whether this is still the same directory.
    struct stat status;
    if (::fstat(fd_, &status) != 0) cannot_read_directory(path_, errno, "fstat");
    // Moved while its subdirectory was read: what ".." gives is another.
    if (status.st_dev != device_ || status.st_ino != inode_)
        throw fs::filesystem_error("directory moved while being read", path_,
                                   std::error_code(ENOENT, std::generic_category()));
}

}  // namespace quennate
