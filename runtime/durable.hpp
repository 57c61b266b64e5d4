// Durable walks: each new file is flushed before it gets its name (in
// replace_file), and each directory that got a new name or lost one is
// flushed once, when the walk is done, so that after a power loss a name
// never points at a file whose bytes did not reach the disk.
#ifndef QUENNATE_RUNTIME_DURABLE_HPP
#define QUENNATE_RUNTIME_DURABLE_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <cstdlib>  // qsort, to flush each directory once
#include <cstring>  // strcmp, strlen, memcmp
#include <string>   // the directories' paths

#include <fcntl.h>   // openat
#include <unistd.h>  // fsync

#include "posix_file.hpp"
#include "target_tree.hpp"

namespace quennate_runtime {
namespace {

// The directories a durable walk changed, as their paths below dir ("" for
// dir itself), each ended by a NUL. A directory's files come one after the
// other, so a path is not noted again right after itself; one the walk comes
// back to repeats, and is flushed once all the same.
struct flush_list {
    std::string touched;
    std::size_t last = 0;  // where the path noted last begins
};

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

inline int compare_names(const void *a, const void *b) {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// Flushes the directory at path below the open directory root ("" for root
// itself, ".." for the one holding it). It is opened by its path: the walk
// has just made it real, and a link planted there since would only get an
// outside directory flushed, which changes nothing.
inline void flush_directory(int root, const char *path, const std::string &root_path) {
    descriptor directory(::openat(root, path[0] ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.is_open() && ::fsync(directory.get()) == 0) return;
    int error = errno;
    fail("cannot flush directory", path[0] ? joined(root_path, path, std::strlen(path)) : root_path, error);
}

// Flushes every directory noted, each once, then the one holding dir when
// the walk made dir.
inline void flush_touched(target_tree &tree, flush_list &flushes) {
    const char *text = flushes.touched.c_str();
    std::size_t count = 0, size = flushes.touched.size();
    for (std::size_t at = 0; at < size; at += std::strlen(text + at) + 1) ++count;
    const char **paths = new const char *[count + 1];
    count = 0;
    for (std::size_t at = 0; at < size; at += std::strlen(text + at) + 1) paths[count++] = text + at;
    std::qsort(paths, count, sizeof *paths, compare_names);
    int root = open_root(tree, false);
    try {
        for (std::size_t i = 0; i < count; ++i)
            if (i == 0 || std::strcmp(paths[i], paths[i - 1]) != 0) flush_directory(root, paths[i], tree.root);
        if (tree.root_made) flush_directory(root, "..", tree.root);
    } catch (...) {
        delete[] paths;
        throw;
    }
    delete[] paths;
}

}  // namespace
}  // namespace quennate_runtime

#endif
