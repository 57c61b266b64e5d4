// Durable walks: each new file is flushed before it gets its name (in
// replace_file), and each directory that got a new name or lost one is
// flushed once, when the walk is done, so that after a power loss a name
// never points at a file whose bytes did not reach the disk.
#ifndef QUENNATE_RUNTIME_DURABLE_HPP
#define QUENNATE_RUNTIME_DURABLE_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <cstdlib>  // qsort, to flush each directory once
#include <cstring>  // strcmp, strlen
#include <string>   // the directories' paths

#include <fcntl.h>   // openat
#include <unistd.h>  // fsync

#include "posix_file.hpp"
#include "target_tree.hpp"

namespace quennate_runtime {
namespace {

// The directories a durable walk changed, as their paths below dir ("" for
// dir itself), each ended by a NUL. A path repeats only where the walk came
// back to a directory, and is flushed once all the same.
struct flush_list {
    std::string touched;
    std::string last;  // the path noted last, so that a directory's files add it once
    bool any = false;
};

// The parts before end (where a component begins), as a path below dir.
inline std::string path_of_parts(const std::string &parts, std::size_t end) {
    std::string path(parts, 0, end == 0 ? 0 : end - 1);
    for (char &c : path)
        if (c == '\0') c = '/';
    return path;
}

inline void note_touched(flush_list &flushes, const std::string &path) {
    if (flushes.any && path == flushes.last) return;
    flushes.touched.append(path.c_str(), path.size() + 1);
    flushes.last = path;
    flushes.any = true;
}

// The directory of the parts before end got a name, or lost one.
inline void note_touched(flush_list &flushes, const std::string &parts, std::size_t end) {
    note_touched(flushes, path_of_parts(parts, end));
}

// After the chain was entered with create: the directories it made gave
// their parents a new name each.
inline void note_made_directories(flush_list &flushes, const target_tree &tree) {
    for (std::size_t level = 0; level < tree.chain.depth; ++level)
        if (tree.chain.levels[level].made)
            note_touched(flushes, tree.chain_parts,
                         level == 0 ? 0 : tree.chain.levels[level - 1].end + 1);
}

inline int compare_paths(const void *a, const void *b) {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

inline void flush_directory(int fd, const std::string &path) {
    if (::fsync(fd) != 0) fail("cannot flush directory", path, errno);
}

// Flushes every directory noted, each once, and the one holding dir when
// the walk made dir.
inline void flush_touched(target_tree &tree, flush_list &flushes) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < flushes.touched.size(); at += std::strlen(flushes.touched.c_str() + at) + 1)
        ++count;
    const char **paths = new const char *[count + 1];
    std::size_t n = 0;
    for (std::size_t at = 0; at < flushes.touched.size(); at += std::strlen(flushes.touched.c_str() + at) + 1)
        paths[n++] = flushes.touched.c_str() + at;
    std::qsort(paths, count, sizeof *paths, compare_paths);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0 && std::strcmp(paths[i], paths[i - 1]) == 0) continue;
            std::string path = paths[i];
            if (path.empty()) {
                flush_directory(open_root(tree, false), tree.root);
                continue;
            }
            std::string parts = parts_of(tree.root, path);
            int fd = enter(tree, parts, parts.size(), false);
            if (fd < 0) fail("cannot flush directory", joined(tree.root, path.c_str(), path.size()), ENOENT);
            flush_directory(fd, joined(tree.root, path.c_str(), path.size()));
        }
        if (tree.root_made) {
            descriptor above(::openat(open_root(tree, false), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!above.is_open()) fail("cannot flush directory", joined(tree.root, "..", 2), errno);
            flush_directory(above.get(), joined(tree.root, "..", 2));
        }
    } catch (...) {
        delete[] paths;
        throw;
    }
    delete[] paths;
}

}  // namespace
}  // namespace quennate_runtime

#endif
