#include "generator.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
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

using quennate_runtime::descriptor;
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

descriptor open_directory_of(const fs::path &directory) {
    return descriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// An unnamed file in directory, or -1 where there is none to be had.
int open_unnamed(const fs::path &directory) {
    descriptor dir = open_directory_of(directory);
    if (!dir.is_open()) return -1;
    return quennate_runtime::open_unnamed_temporary(dir.get(), O_RDWR);
}

// A file of a fresh temporary name in directory; name gets its path.
int open_named(const fs::path &directory, std::string &name) {
    descriptor dir = open_directory_of(directory);
    if (!dir.is_open()) return -1;
    char created[quennate_runtime::temporary_name_room];
    int fd = quennate_runtime::open_named_temporary(dir.get(), temporary_prefix, O_RDWR, created);
    name = fd < 0 ? std::string() : (directory / created).string();
    return fd;
}

// A temporary name beside target, which may not exist when it is taken.
std::string temporary_path_beside(const fs::path &target, unsigned attempt) {
    char name[quennate_runtime::temporary_name_room];
    quennate_runtime::temporary_name(temporary_prefix, attempt, name);
    return (directory_of(target) / name).string();
}

// Gives the unnamed file fd a temporary name beside target; returns its path.
std::string link_under_temporary_name(int fd, const fs::path &target) {
    descriptor dir = open_directory_of(directory_of(target));
    if (!dir.is_open()) fail("cannot write", target, errno);
    quennate_runtime::linking way;
    char name[quennate_runtime::temporary_name_room];
    int error = quennate_runtime::name_temporary(way, fd, dir.get(), temporary_prefix, name);
    if (error != 0) fail("cannot write", target, error);
    return (directory_of(target) / name).string();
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
    if (directory) fail("cannot replace, a directory stands there", target, EISDIR);
    return same;
}

// The file at a target about to be replaced, kept under a temporary name
// until every output is in place, so that a failed rename can put it back.
struct kept_original {
    std::string name;     // empty: there was no file to keep
    bool linked = false;  // a second name made beforehand; else moved aside at the rename
    bool held = false;    // name holds the old file now
};

// A hard link where the filesystem allows one, so target keeps its old file
// up to the rename. Where it refuses (no hard links, another filesystem
// mounted at target, protected links), the old file is moved aside the
// moment before the new one takes its place.
kept_original keep_original(const fs::path &target) {
    kept_original kept;
    struct stat status;
    if (::lstat(target.c_str(), &status) != 0) {
        if (errno == ENOENT) return kept;
        fail("cannot replace", target, errno);
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        kept.name = temporary_path_beside(target, attempt);
        if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, kept.name.c_str(), 0) == 0) {
            kept.linked = kept.held = true;
            return kept;
        }
        if (errno != EEXIST) return kept;
    }
    fail("cannot replace", target, EEXIST);
}

// Renames the new file over target; 0, or the error. An old file moved
// aside goes back should that rename fail.
int put_in_place(const std::string &named, const fs::path &target, kept_original &kept) {
    if (!kept.name.empty() && !kept.linked) {
        if (::rename(target.c_str(), kept.name.c_str()) != 0) return errno;
        kept.held = true;
    }
    if (::rename(named.c_str(), target.c_str()) == 0) return 0;
    int error = errno;
    if (kept.held && !kept.linked && ::rename(kept.name.c_str(), target.c_str()) == 0)
        kept.held = false;
    return error;
}

// Undoes the first done replacements, newest first, and drops the second
// names of the old files not replaced; returns what could not be put back,
// for the message (empty when all could).
std::string put_back(const std::vector<fs::path> &targets, std::vector<kept_original> &originals,
                     std::size_t done) {
    std::string trouble;
    auto note = [&](const std::string &text) { trouble += (trouble.empty() ? "" : "; ") + text; };
    for (std::size_t i = done; i-- > 0;) {
        kept_original &kept = originals[i];
        if (kept.name.empty()) {
            if (::unlink(targets[i].c_str()) != 0)
                note("the new " + targets[i].string() + " could not be removed: " + std::strerror(errno));
        } else if (::rename(kept.name.c_str(), targets[i].c_str()) == 0) {
            kept.held = false;
        } else {
            note("the old " + targets[i].string() + " is kept as " + kept.name + ": " +
                 std::strerror(errno));
        }
    }
    for (std::size_t i = done; i < originals.size(); ++i) {
        kept_original &kept = originals[i];
        if (!kept.held) continue;
        if (!kept.linked)
            note("the old " + targets[i].string() + " is kept as " + kept.name);
        else if (::unlink(kept.name.c_str()) == 0)
            kept.held = false;
    }
    return trouble;
}

// The second names of old files that are still in place, on the way out of
// a publish_all that failed before renaming anything.
void drop_linked(std::vector<kept_original> &originals) {
    for (kept_original &kept : originals)
        if (kept.held && kept.linked && ::unlink(kept.name.c_str()) == 0) kept.held = false;
}

}  // namespace

bool is_own_temporary(std::string_view name) {
    return quennate_runtime::is_temporary_name(name.data(), name.size(), temporary_prefix);
}

pending_file::pending_file(fs::path target) : target_(std::move(target)) {
    buffer_.reserve(flush_threshold + piece_limit + 64);  // before there is a file to leave behind
    fs::path directory = directory_of(target_);
    fd_ = open_unnamed(directory);
    if (fd_ < 0) fd_ = open_named(directory, named_);
    if (fd_ < 0) fail("cannot write", target_, errno);
    if (::fchmod(fd_, default_file_mode()) != 0) {
        int error = errno;
        ::close(fd_);
        if (!named_.empty()) ::unlink(named_.c_str());
        fail("cannot write", target_, error);
    }
}

// Only on the way out of a failed run: publish_all closes and checks.
pending_file::~pending_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) ::unlink(named_.c_str());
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
        fail("cannot write", target_, errno != 0 ? errno : EIO);
    buffer_.clear();
}

void pending_file::finish() { flush(); }

// In passes, so that everything that can fail before a target changes
// does: compare, name each new file beside its target, close each (some
// filesystems, NFS on a full server among them, report a failed write only
// then) and keep each old file under a second name. Only then the renames,
// and should one fail, the targets already replaced get their old files back.
void publish_all(const std::vector<pending_file *> &files) {
    std::vector<pending_file *> changed;
    for (pending_file *file : files)
        if (!already_there(file->fd_, file->target_)) changed.push_back(file);
    for (pending_file *file : changed)
        if (file->named_.empty()) file->named_ = link_under_temporary_name(file->fd_, file->target_);
    for (pending_file *file : files) {
        int fd = file->fd_;
        file->fd_ = -1;
        if (::close(fd) != 0) fail("cannot write", file->target_, errno);
    }
    std::vector<fs::path> targets;
    std::vector<kept_original> originals;
    targets.reserve(changed.size());  // no allocation between a link made and noted
    originals.reserve(changed.size());
    try {
        for (pending_file *file : changed) {
            targets.push_back(file->target_);
            originals.push_back(keep_original(file->target_));
        }
    } catch (...) {
        drop_linked(originals);
        throw;
    }
    for (std::size_t i = 0; i < changed.size(); ++i) {
        int error = put_in_place(changed[i]->named_, targets[i], originals[i]);
        if (error != 0) {
            std::string trouble = put_back(targets, originals, i);
            std::string what = "cannot replace";
            if (!trouble.empty()) what += " (" + trouble + ")";
            fail(what.c_str(), targets[i], error);
        }
        changed[i]->named_.clear();
    }
    for (std::size_t i = 0; i < changed.size(); ++i)
        if (originals[i].held && ::unlink(originals[i].name.c_str()) != 0)
            fail("cannot remove the old file's second name", originals[i].name, errno);
}

}  // namespace quennate
