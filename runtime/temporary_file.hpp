// Temporary files beside their target, kept out of sight until complete and
// then put in place in one step, so that a reader or a kill sees the old
// file or the new: the one way both the units and the generator make them.
#ifndef QUENNATE_RUNTIME_TEMPORARY_FILE_HPP
#define QUENNATE_RUNTIME_TEMPORARY_FILE_HPP

#include <cerrno>   // errno values
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <cstdio>   // snprintf
#include <cstring>  // memcpy, strlen, strncmp

#include <fcntl.h>     // openat, O_TMPFILE, linkat's AT_ flags
#include <stdio.h>     // renameat
#include <sys/file.h>  // flock: a named temporary held while it lives
#include <sys/stat.h>  // fstat, fstatat: a name still the file opened
#include <time.h>      // clock_gettime, seeding temporary names
#include <unistd.h>    // linkat, access, getpid

#include "fnv1a.hpp"
#include "platform.hpp"
#include "posix_file.hpp"

namespace quennate_runtime {
namespace {

// A prefix of at most 24 characters, then 6 letters.
constexpr std::size_t temporary_letters = 6;
constexpr std::size_t temporary_name_room = 32;

// The prefix of the temporaries units make; a kill may leave a named one.
[[maybe_unused]] constexpr const char unit_temporary_prefix[] = ".quennate-";

// A temporary file being filled: unnamed (it vanishes if the program dies),
// or, where the filesystem has no unnamed files, named (name not empty).
struct temporary_file {
    descriptor file;
    char name[temporary_name_room] = "";
};

// How unnamed files get linked, learnt on the first one: by descriptor, or
// through /proc where the kernel refuses that (older kernels want a
// privilege for it).
struct linking {
    bool by_proc = false;
};

// Writes to name the prefix and letters unlikely to exist; creating the
// file (or link) exclusively settles the rest.
inline void temporary_name(const char *prefix, unsigned attempt, char (&name)[temporary_name_room]) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t seed[3] = {static_cast<std::uint64_t>(now.tv_nsec) ^
                                 (static_cast<std::uint64_t>(now.tv_sec) << 30),
                             static_cast<std::uint64_t>(::getpid()), attempt};
    std::uint64_t bits = fnv1a_64(seed, sizeof seed);
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::size_t length = std::strlen(prefix);
    if (length > temporary_name_room - temporary_letters - 1)
        length = temporary_name_room - temporary_letters - 1;
    std::memcpy(name, prefix, length);
    for (std::size_t i = 0; i < temporary_letters; ++i, bits /= 62) name[length + i] = letters[bits % 62];
    name[length + temporary_letters] = '\0';
}

// Whether name is one temporary_name gives for prefix, as a kill may leave
// it.
[[maybe_unused]] inline bool is_temporary_name(const char *name, std::size_t length, const char *prefix) {
    std::size_t prefix_length = std::strlen(prefix);
    return length == prefix_length + temporary_letters &&
           std::strncmp(name, prefix, prefix_length) == 0;
}

// The path through which an unnamed file can be linked where linking by its
// descriptor is refused.
struct proc_path {
    char text[32];
    explicit proc_path(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// Whether name in dir still names the file fd is open on.
inline bool still_named(int dir, const char *name, int fd) {
    struct stat named {}, opened {};
    return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// New files that came out at 0, 1 or 2, which the caller had closed: a
// write another thread makes to one of those numbers may still land in such
// a file after it is moved away (a write already under way), so it is never
// used. It stays open while the next file is made, so that one cannot take
// the same number, and is dropped (its name too) once one lands above 2.
class standard_stream_plugs {
public:
    explicit standard_stream_plugs(int in) : dir(in) {}
    standard_stream_plugs(const standard_stream_plugs &) = delete;
    standard_stream_plugs &operator=(const standard_stream_plugs &) = delete;

    void keep(int fd, const char *name) {
        fds[count] = fd;
        names[count][0] = '\0';
        if (name) std::memcpy(names[count], name, std::strlen(name) + 1);
        ++count;
    }
    ~standard_stream_plugs() {
        int error = errno;
        for (unsigned i = 0; i < count; ++i) {
            if (names[i][0] && still_named(dir, names[i], fds[i])) ::unlinkat(dir, names[i], 0);
            ::close(fds[i]);
        }
        errno = error;
    }

private:
    int dir;
    int fds[3];
    char names[3][temporary_name_room];
    unsigned count = 0;
};

// An unnamed file in the directory dir, opened for access (O_WRONLY or
// O_RDWR); -1 when the system or the filesystem has none (the named
// fallback then reports any real error). Only used where /proc/self/fd is
// there, so that it can always be linked.
inline int open_unnamed_temporary(int dir, int access, mode_t bits = 0600) {
#if defined(QUENNATE_RUNTIME_LINUX_EXTRAS) && defined(O_TMPFILE)
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    if (!linkable) return -1;
    standard_stream_plugs plugs(dir);
    for (;;) {
        int fd = ::openat(dir, ".", O_TMPFILE | access | O_CLOEXEC, bits);
        if (fd < 0 || fd > 2) return fd;
        plugs.keep(fd, nullptr);
    }
#else
    (void)dir;
    (void)access;
    (void)bits;
    return -1;
#endif
}

// Creates a file of a fresh temporary name in dir; name gets its name.
inline int open_named_temporary(int dir, const char *prefix, int access,
                                char (&name)[temporary_name_room]) {
    standard_stream_plugs plugs(dir);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temporary_name(prefix, attempt, name);
        const int flags = access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(dir, name, flags, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0 && fd <= 2) {
            plugs.keep(fd, name);
            continue;
        }
        if (fd < 0) name[0] = '\0';
        return fd;
    }
    name[0] = '\0';
    return -1;
}

// A unit's named temporary is held under a shared advisory lock (flock) for
// as long as it has its name, so that another run's sweep, which removes a
// temporary only when it can take the lock for itself, leaves it alone. An
// unnamed one is held before it is given a name; an inode another process
// holds already, or a filesystem without such locks, goes unheld (a sweep
// cannot take the lock there either, or the holder keeps it safe). True
// when the lock is held.
inline bool hold_temporary(int fd) { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; }

// A named temporary of a unit, held: between its creation and the lock a
// sweep may have taken it (it holds the lock, or has removed the name), and
// another name is tried then.
inline int open_held_named_temporary(int dir, const char *prefix, int access,
                                     char (&name)[temporary_name_room]) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        descriptor fd(open_named_temporary(dir, prefix, access, name));
        if (!fd.is_open()) return -1;
        bool held = hold_temporary(fd.get());
        if (!held && errno != EWOULDBLOCK) return fd.release();  // no such locks here
        if (held && still_named(dir, name, fd.get())) return fd.release();
        if (still_named(dir, name, fd.get())) ::unlinkat(dir, name, 0);
    }
    name[0] = '\0';
    errno = EEXIST;
    return -1;
}

// An unnamed temporary in dir, else a named one, held; false, errno set,
// when neither can be had. An unnamed one is made with unnamed_bits (less
// what the umask or a default ACL takes away): no other user can open a file
// that has no name, so it may have the bits it is to end with from the
// start. A named one is made 0600, since its name is in sight.
inline bool create_temporary(int dir, const char *prefix, int access, temporary_file &temporary,
                             mode_t unnamed_bits = 0600) {
    temporary.name[0] = '\0';
    temporary.file = descriptor(open_unnamed_temporary(dir, access, unnamed_bits));
    if (!temporary.file.is_open())
        temporary.file = descriptor(open_held_named_temporary(dir, prefix, access, temporary.name));
    return temporary.file.is_open();
}

// An existing regular file about to get a temporary name (a backup's old
// inode), opened as a path: reopened for reading through its descriptor and
// held, so that the name is held the moment it is made. -1 when it cannot be
// (a file the running user may not read, no /proc): the name then goes
// unheld for the instant until its rename.
inline int hold_existing(int fd) {
#if defined(QUENNATE_RUNTIME_LINUX_EXTRAS) && defined(O_PATH)
    int readable = open_descriptor(AT_FDCWD, proc_path(fd).text, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#else
    int readable = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
#endif
    if (readable >= 0) hold_temporary(readable);
    return readable;
}

// What a sweep found at a name of the temporaries' form.
enum class temporary_found { removed, kept, not_a_file };

// The regular file at name in dir, looked at as seen, opened for reading
// without following a link and without waiting, and checked to be the
// file looked at: where there is no O_PATH or no /proc to reopen a path
// through. A FIFO swapped in between opens at once and is refused; a device
// cannot be linked into a directory others write without a privilege. -1
// when it is not that file or cannot be opened.
inline int open_regular_looked_at(int dir, const char *name, const struct stat &seen) {
    descriptor readable(open_descriptor(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!readable.is_open() || ::fstat(readable.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        return -1;
    return readable.release();
}

// Removes the unit's temporary at name in dir when no run holds it, which
// it shows by taking the lock itself, and when the name still names the
// file locked. Nothing is followed: the file is opened as a path, checked to
// be a regular file, and opened for reading through that descriptor, so no
// device or FIFO swapped in is ever opened; where that cannot be (no O_PATH,
// no /proc), it is opened as open_regular_looked_at says. Anything that
// stands in the way (a file the running user may not read or remove) keeps
// it: a stale temporary costs room, never correctness, and a file merely
// named like one must not make the run fail.
inline temporary_found remove_if_stale(int dir, const char *name) {
    struct stat status {};
#if defined(QUENNATE_RUNTIME_LINUX_EXTRAS) && defined(O_PATH)
    descriptor at(open_descriptor(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!at.is_open()) return errno == ELOOP ? temporary_found::not_a_file : temporary_found::kept;
    if (::fstat(at.get(), &status) != 0) return temporary_found::kept;
    if (!S_ISREG(status.st_mode)) return temporary_found::not_a_file;
    descriptor readable(
        open_descriptor(AT_FDCWD, proc_path(at.get()).text, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!readable.is_open() && errno == ENOENT)  // no /proc mounted
        readable = descriptor(open_regular_looked_at(dir, name, status));
#else
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return temporary_found::kept;
    if (!S_ISREG(status.st_mode)) return temporary_found::not_a_file;
    descriptor readable(open_regular_looked_at(dir, name, status));
#endif
    if (!readable.is_open() || ::flock(readable.get(), LOCK_EX | LOCK_NB) != 0 ||
        !still_named(dir, name, readable.get()) || ::unlinkat(dir, name, 0) != 0)
        return temporary_found::kept;
    return temporary_found::removed;
}

// Whether a regular file stands at name in dir, or nothing: a temporary, to
// a sweep that only looks.
inline bool is_regular_file_at(int dir, const char *name) {
    struct stat status {};
    return ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ? errno == ENOENT : S_ISREG(status.st_mode);
}

// Removes the stale temporaries of a unit in the directory dir, before a
// file is written there: a run killed part-way left them. 0 or the errno of
// reading the directory.
inline int remove_stale_temporaries(int dir) {
    const char *call = nullptr;
    return for_each_name(
        dir,
        [dir](const char *name) {
            if (is_temporary_name(name, std::strlen(name), unit_temporary_prefix)) remove_if_stale(dir, name);
        },
        call);
}

// Collects what the filesystem reports only when a file is closed (a
// network filesystem writing back to a full server, a FUSE flush), so that
// it comes before the file is put in place: asked through a duplicate, since
// every close asks the filesystem, and the file stays open: an unnamed one
// lives only by its descriptor, a named one is held by it. 0 or an errno,
// with the call that failed in call where given.
inline int collect_late_errors(temporary_file &temporary, const char **call = nullptr) {
    int fd = ::fcntl(temporary.file.get(), F_DUPFD_CLOEXEC, 3);
    if (call) *call = fd < 0 ? "fcntl" : "close";
    if (fd < 0) return errno;
    return ::close(fd) == 0 ? 0 : errno;
}

// Links the unnamed file fd at name in dir: by its descriptor, or through
// /proc where the kernel refuses that (it then answers ENOENT or EPERM),
// which way remembers. 0 or an errno.
inline int link_unnamed(linking &way, int fd, int dir, const char *name) {
#if defined(QUENNATE_RUNTIME_LINUX_EXTRAS) && defined(AT_EMPTY_PATH)
    if (!way.by_proc) {
        if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return errno;
        way.by_proc = true;
    }
#else
    (void)way;
#endif
    if (::linkat(AT_FDCWD, proc_path(fd).text, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

// Gives the unnamed file fd a temporary name in dir, written to named;
// 0 or an errno (named then left as it was).
inline int name_temporary(linking &way, int fd, int dir, const char *prefix,
                          char (&named)[temporary_name_room]) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char name[temporary_name_room];
        temporary_name(prefix, attempt, name);
        int error = link_unnamed(way, fd, dir, name);
        if (error == 0) {
            std::memcpy(named, name, sizeof name);
            return 0;
        }
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// Puts the complete temporary file at name: an unnamed one straight to the
// name when nothing is there, else under a temporary name renamed over what
// is there (a symbolic link included, which is replaced, not followed).
// 0 or an errno, with the call that failed in call where given.
inline int put_in_place(linking &way, int dir, const char *prefix, temporary_file &temporary,
                        const char *name, bool target_missing, const char **call = nullptr) {
    if (call) *call = "linkat";
    if (!temporary.name[0]) {
        int error = target_missing ? link_unnamed(way, temporary.file.get(), dir, name) : EEXIST;
        if (error == 0) return 0;
        if (error != EEXIST) return error;
        hold_temporary(temporary.file.get());
        if ((error = name_temporary(way, temporary.file.get(), dir, prefix, temporary.name)) != 0)
            return error;
    }
    if (call) *call = "renameat";
    if (::renameat(dir, temporary.name, dir, name) != 0) return errno;
    temporary.name[0] = '\0';
    return 0;
}

}  // namespace
}  // namespace quennate_runtime

#endif
