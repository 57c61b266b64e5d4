// The directories below dir on an entry's way, each opened relative to the
// one above without following links, and kept open as a chain that the next
// entry, coming in walk order, mostly shares; and the walk's scratch state
// that goes with it (the buffer, the file-size limit, how temporaries link).
#ifndef QUENNATE_RUNTIME_TARGET_TREE_HPP
#define QUENNATE_RUNTIME_TARGET_TREE_HPP

#include <cerrno>      // errno values for the errors raised
#include <cstddef>     // std::size_t
#include <cstring>     // memcmp, memcpy
#include <filesystem>  // create_directories for dir itself, which is the caller's
#include <string>      // paths and their parts

#include <fcntl.h>         // openat, AT_SYMLINK_NOFOLLOW
#include <sys/resource.h>  // rlim_t: the file-size limit, read once per walk
#include <sys/stat.h>      // fstatat, mkdirat
#include <unistd.h>        // close, unlinkat

#include "content.hpp"
#include "errors.hpp"
#include "posix_file.hpp"
#include "relative_path.hpp"
#include "temporary_file.hpp"

namespace quennate_runtime {
namespace {

// A directory of the walk's chain: its descriptor, where its name ends in
// the parts of the entry that opened it, and whether this walk made it.
struct open_directory {
    int fd;  // -1 while it is put aside, the chain being deeper than is kept open
    std::size_t end;
    bool made;  // so none of the entries' files is in it yet
    bool swept = false;  // its stale temporaries looked for
    signed char plain = -1;  // is_plain_local_filesystem, once asked
};

// How many of the chain's deepest directories stay open; those above are
// closed and opened again, relative to the nearest one still open, when an
// entry needs them. So the depth of a tree is bound by nothing but paths,
// and a run needs a dozen descriptors at most (tar -x manages with 16).
constexpr std::size_t chain_levels_open = 8;

// The chain of directories, deepest last, each closed when it is left and
// only the deepest chain_levels_open of them open.
// A plain growing array: a std::vector of these made every unit's compile
// noticeably slower, and this needs only pushing and cutting back.
struct directory_chain {
    open_directory *levels = nullptr;
    std::size_t depth = 0, room = 0;
    directory_chain() = default;
    directory_chain(const directory_chain &) = delete;
    directory_chain &operator=(const directory_chain &) = delete;
    ~directory_chain() {
        cut_to(0);
        delete[] levels;
    }
    void push(const open_directory &level) {
        if (depth == room) {
            std::size_t more = room * 2 + 8;
            open_directory *grown = new open_directory[more];
            if (depth > 0) std::memcpy(grown, levels, depth * sizeof *levels);
            delete[] levels;
            levels = grown;
            room = more;
        }
        levels[depth++] = level;
        if (depth > chain_levels_open) close_level(depth - 1 - chain_levels_open);
    }
    void close_level(std::size_t level) {
        if (levels[level].fd >= 0) ::close(levels[level].fd);
        levels[level].fd = -1;
    }
    void cut_to(std::size_t kept) {
        while (depth > kept) close_level(--depth);
    }
};

// The walk's state: dir, opened as given (it is the caller's), and below it
// the chain of the last entry's parents, each opened relative to the one
// above without following links. Entries come in walk order, so the next
// entry usually shares most of the chain.
struct target_tree {
    std::string root;
    descriptor root_fd;
    bool root_made = false;
    bool root_swept = false;  // dir's stale temporaries looked for
    signed char root_plain = -1;  // is_plain_local_filesystem of dir, once asked
    directory_chain chain;
    std::string chain_parts;  // the parts the chain's ends refer to
    unsigned char *buffer = nullptr;  // for reading and decoding, made once
    bool size_limit_read = false;
    rlim_t size_limit = RLIM_INFINITY;
    linking way;  // how unnamed temporaries get linked here
    explicit target_tree(const std::string &dir) : root(dir.empty() ? "." : dir) {}
    target_tree(const target_tree &) = delete;
    target_tree &operator=(const target_tree &) = delete;
    ~target_tree() { delete[] buffer; }
};

// Room for a piece to write, or for a piece to compare and the file's bytes
// beside it.
constexpr std::size_t tree_buffer_size = write_piece_bytes;
static_assert(2 * compare_piece_bytes <= tree_buffer_size, "both pieces fit in the buffer");

unsigned char *buffer_of(target_tree &tree) {
    if (!tree.buffer) tree.buffer = new unsigned char[tree_buffer_size];
    return tree.buffer;
}

// dir could not be opened or created, as doing says: a loop of links, a
// file on its path or in its place is named, else the call that failed.
[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail_at_root(const char *doing, const char *call, target_tree &tree, int error) {
    struct stat status {};
    const char *why = error == ELOOP     ? "the symbolic links on its path form a loop"
                      : error == ENOTDIR ? "its path holds a file where a directory must be"
                                         : nullptr;
    if (error == EEXIST && ::lstat(tree.root.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
        why = standing_in_place(status.st_mode);
    const entry_place root{tree.root, tree.chain_parts, 0};
    if (why) fail_because(doing, why, root, error);
    fail_call(doing, call, root, error);
}

// How many times a name that changed under a step is looked at again: a
// run beside this one makes a directory the moment this one finds it
// missing, or removes a link this one was about to remove. Only someone
// changing the name on purpose, over and over, gets past this.
constexpr unsigned changed_name_retries = 16;

// dir's descriptor; -1 when it is missing and may not be created. A dir
// that another run makes meanwhile is opened like one that was there.
int open_root(target_tree &tree, bool create) {
    if (tree.root_fd.get() >= 0) return tree.root_fd.get();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    for (unsigned attempt = 0;; ++attempt) {
        tree.root_fd = descriptor(open_descriptor(AT_FDCWD, tree.root.c_str(), flags));
        if (tree.root_fd.get() >= 0 || errno != ENOENT || attempt == changed_name_retries) break;
        struct stat status {};
        if (::lstat(tree.root.c_str(), &status) == 0) {
            // Made since the open by another run: open it again.
            if (S_ISDIR(status.st_mode)) continue;
            // A link to nothing: creating dir would fail, so verifying fails too.
            fail_at_root("cannot create the directory", "mkdir", tree, EEXIST);
        }
        if (!create) return -1;
        std::string root = tree.root;
        if (fs::create_directories(fs::path(std::move(root)))) tree.root_made = true;
    }
    if (tree.root_fd.get() < 0) fail_at_root("cannot open the directory", "openat", tree, errno);
    return tree.root_fd.get();
}

inline int open_directory_below(int parent, const char *name) {
    return open_descriptor(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the directory name in parent. Where it is missing, or a symbolic link
// stands in its place, it is made (the link removed first) when create is
// set, else -1 is returned; made tells whether it was. Anything else in its
// place is an error: real data is never removed. A name that changes between
// the steps (a directory another run made, a link it removed, a directory
// removed again) is looked at again, a bounded number of times; only a
// directory this call made counts as made.
inline int enter_directory(int parent, const char *name, bool create, bool &made,
                           const entry_place &path) {
    made = false;
    int error = 0;
    for (unsigned attempt = 0; attempt <= changed_name_retries; ++attempt) {
        int fd = open_directory_below(parent, name);
        if (fd >= 0) return fd;
        error = errno;
        struct stat status {};
        bool missing = ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0;
        if (missing && errno != ENOENT) fail_call("cannot look up the directory", "fstatat", path, errno);
        bool link = !missing && S_ISLNK(status.st_mode);
        if (!missing && !link) {
            if (!S_ISDIR(status.st_mode))
                fail_because("cannot create the directory", standing_in_place(status.st_mode), path,
                             ENOTDIR);
            if (error == ENOENT || error == ELOOP || error == ENOTDIR) continue;  // put there since
            fail_call("cannot open the directory", "openat", path, error);
        }
        if (!create) return -1;
        if (link && ::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
            fail_call("cannot replace the symbolic link with a directory", "unlinkat", path, errno);
        if (::mkdirat(parent, name, 0777) != 0) {
            if (errno != EEXIST) fail_call("cannot create the directory", "mkdirat", path, errno);
            continue;  // made (or taken) by someone else meanwhile: looked at again
        }
        fd = open_directory_below(parent, name);
        if (fd >= 0) {
            made = true;
            return fd;
        }
        error = errno;
        if (error != ENOENT && error != ELOOP && error != ENOTDIR) break;
        // Removed, or replaced by something else, the moment it was made.
    }
    fail_call("cannot open the directory", "openat", path, error);
}

// Whether the chain's directory at level is the entry's directory there:
// the parts up to and including that component are the same.
bool chain_matches(const target_tree &tree, std::size_t level, const std::string &parts) {
    std::size_t end = tree.chain.levels[level].end;
    return end < parts.size() && parts[end] == '\0' &&
           std::memcmp(parts.data(), tree.chain_parts.data(), end + 1) == 0;
}

// The descriptor of the directory made of the parts before end (which is
// where a part begins, or the parts' size); -1 when part of it is missing
// (or a link) and create is not set. Returns dir's own for no parts.
int enter(target_tree &tree, const std::string &parts, std::size_t end, bool create) {
    int fd = open_root(tree, create);
    if (fd < 0) return -1;
    std::size_t kept = 0;
    while (kept < tree.chain.depth && tree.chain.levels[kept].end < end &&
           chain_matches(tree, kept, parts))
        ++kept;
    // Directories put aside are opened again from the nearest one still
    // open, name by name as the first time; what is found there may have been
    // moved in meanwhile, so it is not taken for a directory this walk made.
    while (kept > 0 && tree.chain.levels[kept - 1].fd < 0) --kept;
    tree.chain.cut_to(kept);
    tree.chain_parts = parts;
    std::size_t begin = kept > 0 ? tree.chain.levels[kept - 1].end + 1 : 0;
    if (kept > 0) fd = tree.chain.levels[kept - 1].fd;
    while (begin < end) {
        std::size_t name_end = part_end(parts, begin);
        bool made = false;
        fd = enter_directory(fd, parts.c_str() + begin, create, made,
                             entry_place{tree.root, parts, name_end});
        if (fd < 0) return -1;
        descriptor opened(fd);  // closed should the chain fail to grow
        tree.chain.push(open_directory{fd, name_end, made});
        opened.release();
        begin = name_end + 1;
    }
    return fd;
}

// Whether the directory of the parts before end (the chain's deepest, or
// dir), about to have a file written in, may hold a killed run's stale
// temporaries that were not looked for yet: not where this walk made it.
// Marks it looked for.
bool first_write_in(target_tree &tree, std::size_t end) {
    bool made = tree.root_made, *swept = &tree.root_swept;
    if (tree.chain.depth > 0) {
        open_directory &deepest = tree.chain.levels[tree.chain.depth - 1];
        if (deepest.end + 1 != end) return false;
        made = deepest.made;
        swept = &deepest.swept;
    } else if (end != 0) {
        return false;
    }
    bool first = !*swept && !made;
    *swept = true;
    return first;
}

// Whether parent, the directory a file is written in (the chain's deepest,
// or dir), is on a plain local filesystem (is_plain_local_filesystem):
// asked once per directory, since its files are on its filesystem.
bool on_plain_filesystem(target_tree &tree, int parent) {
    signed char *known = nullptr;
    if (tree.chain.depth > 0 && tree.chain.levels[tree.chain.depth - 1].fd == parent)
        known = &tree.chain.levels[tree.chain.depth - 1].plain;
    else if (parent == tree.root_fd.get())
        known = &tree.root_plain;
    if (known && *known >= 0) return *known != 0;
    bool plain = is_plain_local_filesystem(parent);
    if (known) *known = plain ? 1 : 0;
    return plain;
}

// Whether the directory of the parts before end was made by this walk.
bool made_by_walk(const target_tree &tree, std::size_t end) {
    if (tree.chain.depth == 0) return end == 0 && tree.root_made;
    const open_directory &deepest = tree.chain.levels[tree.chain.depth - 1];
    return deepest.end + 1 == end && deepest.made;
}

}  // namespace
}  // namespace quennate_runtime

#endif
