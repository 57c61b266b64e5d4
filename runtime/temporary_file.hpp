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
#include <time.h>      // clock_gettime, seeding temporary names
#include <unistd.h>    // linkat, access, getpid

#include "fnv1a.hpp"
#include "posix_file.hpp"

namespace quennate_runtime {
namespace {

// A prefix of at most 24 characters, then 6 letters.
constexpr std::size_t temporary_letters = 6;
constexpr std::size_t temporary_name_room = 32;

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
// it; the generator's walk asks, units do not.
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

// An unnamed file in the directory dir, opened for access (O_WRONLY or
// O_RDWR); -1 when the system or the filesystem has none (the named
// fallback then reports any real error). Only used where /proc/self/fd is
// there, so that it can always be linked.
inline int open_unnamed_temporary(int dir, int access) {
#ifdef O_TMPFILE
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    if (linkable) return open_descriptor(dir, ".", O_TMPFILE | access | O_CLOEXEC, 0600);
#else
    (void)dir;
    (void)access;
#endif
    return -1;
}

// Creates a file of a fresh temporary name in dir; name gets its name.
inline int open_named_temporary(int dir, const char *prefix, int access,
                                char (&name)[temporary_name_room]) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temporary_name(prefix, attempt, name);
        const int flags = access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(dir, name, flags, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0 && fd <= 2 && (fd = above_standard_streams(fd, true)) < 0) {
            int error = errno;
            ::unlinkat(dir, name, 0);
            errno = error;
        }
        if (fd < 0) name[0] = '\0';
        return fd;
    }
    name[0] = '\0';
    return -1;
}

// An unnamed temporary in dir, else a named one; false, errno set, when
// neither can be had.
inline bool create_temporary(int dir, const char *prefix, int access, temporary_file &temporary) {
    temporary.name[0] = '\0';
    temporary.file = descriptor(open_unnamed_temporary(dir, access));
    if (!temporary.file.is_open())
        temporary.file = descriptor(open_named_temporary(dir, prefix, access, temporary.name));
    return temporary.file.is_open();
}

// Collects what the filesystem reports only when a file is closed (a
// network filesystem writing back to a full server, a FUSE flush), so that
// it comes before the file is put in place: a named temporary is closed
// here; an unnamed one, which only its descriptor keeps, is asked through a
// duplicate, since every close asks the filesystem. 0 or an errno.
inline int collect_late_errors(temporary_file &temporary) {
    int fd = temporary.name[0] ? temporary.file.release()
                               : ::fcntl(temporary.file.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return errno;
    return ::close(fd) == 0 ? 0 : errno;
}

// Links the unnamed file fd at name in dir: by its descriptor, or through
// /proc where the kernel refuses that (it then answers ENOENT or EPERM),
// which way remembers. 0 or an errno.
inline int link_unnamed(linking &way, int fd, int dir, const char *name) {
#ifdef AT_EMPTY_PATH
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
// 0 or an errno.
inline int put_in_place(linking &way, int dir, const char *prefix, temporary_file &temporary,
                        const char *name, bool target_missing) {
    if (!temporary.name[0]) {
        int error = target_missing ? link_unnamed(way, temporary.file.get(), dir, name) : EEXIST;
        if (error == 0) return 0;
        if (error != EEXIST) return error;
        if ((error = name_temporary(way, temporary.file.get(), dir, prefix, temporary.name)) != 0)
            return error;
    }
    if (::renameat(dir, temporary.name, dir, name) != 0) return errno;
    temporary.name[0] = '\0';
    return 0;
}

}  // namespace
}  // namespace quennate_runtime

#endif
