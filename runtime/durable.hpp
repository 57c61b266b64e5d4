// Durable walks: each new file is flushed before it gets its name (in
// replace_file), and each directory that got a new name or lost one is
// flushed once, when the walk is done, so that after a power loss a name
// never points at a file whose bytes did not reach the disk. That includes
// the directories above dir that the walk made along with dir, and the one
// holding the highest of them.
#ifndef QUENNATE_RUNTIME_DURABLE_HPP
#define QUENNATE_RUNTIME_DURABLE_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <cstring>  // strcmp, strlen, memcmp
#include <string>   // the directories' paths

#include <fcntl.h>     // openat, fcntl's F_FULLFSYNC where there is one
#include <sys/stat.h>  // stat: which of dir's ancestors are missing
#include <unistd.h>    // fsync

#include "posix_file.hpp"
#include "target_tree.hpp"

namespace quennate_runtime {
namespace {

// Flushes fd to the disk, as fsync does (0, or -1 and errno). Where fsync
// only reaches the drive's cache (macOS), F_FULLFSYNC asks the drive to
// write that too; a filesystem that refuses it gets the plain fsync.
inline int flush_to_disk(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd);
}

// The directories a durable walk changed, as their paths below dir ("" for
// dir itself), each ended by a NUL. A directory's files come one after the
// other, so a path is not noted again right after itself; one the walk comes
// back to repeats, and is flushed once all the same.
struct flush_list {
    std::string touched;
    std::size_t last = 0;  // where the path noted last begins
    // How many directories from dir upward were missing before the walk:
    // making dir makes them all, and each gives the one above it a name.
    std::size_t missing_levels = 0;
};

// How many directories from dir upward are missing, read before the walk
// makes them. One that another run makes meanwhile is counted all the same,
// which costs one flush more, never one less.
inline std::size_t missing_levels_of(const std::string &dir) {
    std::string path = dir;
    std::size_t missing = 0;
    struct stat status {};
    for (;;) {
        while (path.size() > 1 && path[path.size() - 1] == '/') path.resize(path.size() - 1);
        if (path.empty() || ::stat(path.c_str(), &status) == 0 || errno != ENOENT) return missing;
        ++missing;
        std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) return missing;
        path.resize(slash == 0 ? 1 : slash);
    }
}

// Notes a directory that got a name, or lost one: its path below dir,
// length characters ("" for dir itself), "/"-separated or, from an entry's
// parts, NUL-separated.
inline void note_touched(flush_list &flushes, const char *path, std::size_t length,
                                       bool from_parts) {
    std::string &touched = flushes.touched;
    std::size_t at = touched.size();
    touched.append(path, length);
    touched.append("", 1);
    for (std::size_t i = at; from_parts && i < at + length; ++i)
        if (touched[i] == '\0') touched[i] = '/';
    if (at > 0 && at - flushes.last == length + 1 &&
        std::memcmp(touched.data() + flushes.last, touched.data() + at, length) == 0) {
        touched.resize(at);
        return;
    }
    flushes.last = at;
}

// The directory of the parts before end (where a component begins, 0 for
// dir itself).
inline void note_touched(flush_list &flushes, const std::string &parts, std::size_t end) {
    note_touched(flushes, parts.data(), end == 0 ? 0 : end - 1, true);
}

// After the chain was entered with create: each directory this walk made
// gave the one above it a new name.
inline void note_made_directories(flush_list &flushes, const target_tree &tree) {
    for (std::size_t level = 0; level < tree.chain.depth; ++level)
        if (tree.chain.levels[level].made)
            note_touched(flushes, tree.chain_parts, level == 0 ? 0 : tree.chain.levels[level - 1].end + 1);
}

// Flushes the directory at path below the open directory root ("" for root
// itself, ".." for the one holding it). It is opened by its path: the walk
// has just made it real, and a link planted there since would only get an
// outside directory flushed, which changes nothing.
inline void flush_directory(int root, const char *path, const std::string &root_path) {
    descriptor directory(open_descriptor(root, path[0] ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.is_open() && flush_to_disk(directory.get()) == 0) return;
    int error = errno;
    fail_call("cannot flush the directory to the disk", directory.is_open() ? "fsync" : "openat",
              path[0] ? joined(root_path, path, std::strlen(path)) : root_path, error);
}

// Flushes every directory noted, each once, then, when the walk made dir,
// the one holding dir and each above it that the walk made too, up to the
// one holding the highest: "..", "../.." and so on from dir, as the
// system resolves them, which is where the names were given.
inline void flush_touched(target_tree &tree, flush_list &flushes) {
    sorted_names paths;
    paths.text = flushes.touched;
    paths.sort();
    int root = open_root(tree, false);
    for (std::size_t i = 0; i < paths.count; ++i)
        if (i == 0 || std::strcmp(paths.names[i], paths.names[i - 1]) != 0)
            flush_directory(root, paths.names[i], tree.root);
    std::string above;
    for (std::size_t level = 0; tree.root_made && (level == 0 || level < flushes.missing_levels); ++level) {
        above.append(level == 0 ? ".." : "/..");
        flush_directory(root, above.c_str(), tree.root);
    }
}

}  // namespace
}  // namespace quennate_runtime

#endif
