#include "generator.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// Temporaries are made, named and linked the units' way; the generator's are
// opened for reading back (comparison with the target) and carry their own
// prefix, which the walk knows to leave out.
#include "../runtime/posix_file.hpp"
#include "../runtime/temporary_file.hpp"

namespace quennate {

namespace {

constexpr std::size_t flush_threshold = 1 << 20;
// Every temporary the generator names is this and six more characters.
constexpr char temporary_prefix[] = ".quennate-out-";

using quennate_runtime::fail;

fs::path directory_of(const fs::path &target) {
    fs::path directory = target.parent_path();
    return directory.empty() ? fs::path(".") : directory;
}

mode_t default_file_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Gives the unnamed file fd a temporary name in directory, beside target;
// returns it.
std::string link_under_temporary_name(int fd, int directory, const fs::path &target) {
    quennate_runtime::linking way;
    char name[quennate_runtime::temporary_name_room];
    int error = quennate_runtime::name_temporary(way, fd, directory, temporary_prefix, name);
    if (error != 0) fail("cannot write", target.string(), error);
    return name;
}

bool same_bytes(int a, int b, std::uintmax_t size) {
    std::unique_ptr<char[]> bytes_a(new char[1 << 16]), bytes_b(new char[1 << 16]);
    for (off_t at = 0; static_cast<std::uintmax_t>(at) < size;) {
        ssize_t got_a = ::pread(a, bytes_a.get(), 1 << 16, at);
        ssize_t got_b = ::pread(b, bytes_b.get(), 1 << 16, at);
        if (got_a <= 0 || got_a != got_b || std::memcmp(bytes_a.get(), bytes_b.get(),
                                                        static_cast<std::size_t>(got_a)) != 0)
            return false;
        at += got_a;
    }
    return true;
}

// Whether target already holds what fd holds. A directory (or anything else
// rename cannot replace) where target goes is an error, found before any
// output is put in place.
bool already_there(int fd, const fs::path &target) {
    int existing = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (existing < 0) return false;
    struct stat mine {}, theirs {};  // zeroed: a failed fstat must not read as a directory
    bool same = ::fstat(existing, &theirs) == 0 && ::fstat(fd, &mine) == 0 &&
                S_ISREG(theirs.st_mode) && mine.st_size == theirs.st_size &&
                same_bytes(fd, existing, static_cast<std::uintmax_t>(mine.st_size));
    bool directory = S_ISDIR(theirs.st_mode);
    ::close(existing);
    if (directory) fail("cannot replace", target.string(), EISDIR);
    return same;
}

}  // namespace

bool is_own_temporary(std::string_view name) {
    return quennate_runtime::is_temporary_name(name.data(), name.size(), temporary_prefix);
}

pending_file::pending_file(fs::path target) : target_(std::move(target)) {
    directory_ = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) fail("cannot create a temporary file for", target_.string(), errno);
    quennate_runtime::temporary_file temporary;
    if (!quennate_runtime::create_temporary(directory_, temporary_prefix, O_RDWR, temporary)) {
        int error = errno;
        ::close(directory_);
        fail("cannot create a temporary file for", target_.string(), error);
    }
    fd_ = temporary.file.release();
    named_ = temporary.name;
    ::fchmod(fd_, default_file_mode());
    buffer_.reserve(flush_threshold + piece_limit + 64);
}

pending_file::~pending_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) ::unlinkat(directory_, named_.c_str(), 0);
    if (directory_ >= 0) ::close(directory_);
}

void pending_file::put(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= flush_threshold) flush();
}

text_sink pending_file::sink() {
    return [this](std::string_view text) { put(text); };
}

void pending_file::flush() {
    errno = 0;
    if (!quennate_runtime::write_all(
            fd_, reinterpret_cast<const unsigned char *>(buffer_.data()), buffer_.size()))
        fail("cannot write", target_.string(), errno != 0 ? errno : EIO);
    buffer_.clear();
}

void pending_file::finish() { flush(); }

// In three passes, so that everything that can fail happens before the
// first rename: compare, name each new file beside its target, then rename.
void publish_all(const std::vector<pending_file *> &files) {
    std::vector<pending_file *> changed;
    for (pending_file *file : files)
        if (!already_there(file->fd_, file->target_)) changed.push_back(file);
    for (pending_file *file : changed)
        if (file->named_.empty())
            file->named_ = link_under_temporary_name(file->fd_, file->directory_, file->target_);
    for (pending_file *file : changed) {
        if (::renameat(file->directory_, file->named_.c_str(), file->directory_,
                       file->target_.filename().c_str()) != 0)
            fail("cannot replace", file->target_.string(), errno);
        file->named_.clear();
    }
}

}  // namespace quennate
