// What stands below dir that the unit does not hold: found by reading the
// directories the entries lead through, each opened relative to the one
// above without following links, and removed (or, verifying, reported).
// An extra directory goes with everything in it, as one change. The walk
// keeps one directory below dir open however deep it goes, and removes
// nothing on another mount than dir's.
#ifndef QUENNATE_RUNTIME_REMOVE_EXTRA_HPP
#define QUENNATE_RUNTIME_REMOVE_EXTRA_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <cstring>  // strlen, memcmp
#include <string>   // paths
#include <utility>  // std::move

#include <fcntl.h>     // openat, AT_ flags
#include <sys/stat.h>  // fstatat, fstat
#include <unistd.h>    // unlinkat, close

#include "changes.hpp"
#include "durable.hpp"
#include "mount_identity.hpp"
#include "path_index.hpp"
#include "posix_file.hpp"
#include "stored_table.hpp"
#include "target_tree.hpp"

namespace quennate_runtime {
namespace {

// The names in a directory but "." and "..", in byte order, so that the
// removals come out the same on every run.
using directory_names = sorted_names;

// Reads the names of the directory fd through a descriptor of its own, so
// fd is left as it was; 0 or an errno, with the call that failed in call.
inline int read_names(int fd, directory_names &into, const char *&call) {
    int error = for_each_name(fd, [&into](const char *name) { into.add(name); }, call);
    into.sort();
    return error;
}

struct sweep {
    target_tree &tree;
    const stored_table &table;
    bool verify;
    const walk_options &how;
};

// What a name below dir is to the sweep.
enum class standing { kept, led_through, extra };

// path is the name's path below dir; prefix_end where its directory's
// prefix (up to its "/") ends.
standing standing_of(const sweep &walk, std::string &path, std::size_t prefix_end) {
    const stored_table &table = walk.table;
    std::size_t row = row_of_path(table, path.data(), path.size());
    if (row < table.count) return is_directory_entry(table, row) ? standing::led_through : standing::kept;
    path.append("/", 1);
    bool leads = leads_to_entry(table, path.data(), path.size());
    path.resize(path.size() - 1);
    if (leads) return standing::led_through;
    if (keeps_backups(walk.how)) {
        // The backup of an entry's file, NAME + suffix, stays with it.
        std::size_t suffix = std::strlen(walk.how.backup_suffix);
        if (path.size() > prefix_end + suffix &&
            std::memcmp(path.data() + path.size() - suffix, walk.how.backup_suffix, suffix) == 0) {
            row = row_of_path(table, path.data(), path.size() - suffix);
            if (row < table.count && !is_directory_entry(table, row)) return standing::kept;
        }
    }
    return standing::extra;
}

// What an error names as the call that failed when no call did.
constexpr const char *no_call = nullptr;

// An error naming path below dir (a directory's with or without its "/"),
// length characters of it, and the call that failed where one did.
[[gnu::cold]] [[noreturn]] inline void fail_below(const std::string &root, const char *what, const char *call,
                                                  const std::string &path, std::size_t length, int error) {
    if (length > 0 && path[length - 1] == '/') --length;
    std::string named = length == 0 ? root : joined(root, path.data(), length);
    if (call) fail_call(what, call, std::move(named), error);
    fail(what, std::move(named), error);
}

[[gnu::cold]] [[noreturn]] inline void fail_below(const std::string &root, const char *what, const char *call,
                                                  const std::string &path, int error) {
    fail_below(root, what, call, path, path.size(), error);
}

constexpr std::size_t no_mount_point = static_cast<std::size_t>(-1);

// A directory the sweep is in: its names, read when it was entered, and the
// next one to look at; where its names begin in the path; which directory it
// is; and, when it is on another mount than dir, how long the path of the
// mount point at or above it is.
struct sweep_level {
    sweep_level *above;
    directory_names names;
    std::size_t next = 0;
    std::size_t prefix_end = 0;
    directory_identity identity{};
    std::size_t mount_point_end = no_mount_point;
    bool removed = false;  // something in it went: a durable walk flushes it
};

// The directories from dir down to where the sweep is, each as a level, and
// only the deepest one open: the one above is opened again through ".." when
// the sweep goes back up, and checked to be the directory it left, so the
// depth of what stands below dir is bound by nothing but memory, and a
// directory moved meanwhile cannot take the sweep outside dir.
struct sweep_stack {
    const std::string &root_path;
    int root;  // dir's, held by the tree
    directory_identity dir{};
    descriptor deepest;  // open while the sweep is below dir
    sweep_level *top = nullptr;
    sweep_stack(const std::string &path, int fd) : root_path(path), root(fd) {}
    sweep_stack(const sweep_stack &) = delete;
    sweep_stack &operator=(const sweep_stack &) = delete;
    ~sweep_stack() {
        while (top) {
            sweep_level *above = top->above;
            delete top;
            top = above;
        }
    }
    int fd() const { return deepest.is_open() ? deepest.get() : root; }
};

inline void push_level(sweep_stack &stack, std::size_t prefix_end) {
    sweep_level *level = new sweep_level;
    level->above = stack.top;
    level->prefix_end = prefix_end;
    stack.top = level;
}

constexpr const char *mounted_there = "cannot remove: something is mounted there";

// Enters the directory name in the sweep's directory, path naming it, and
// reads its names; false when nothing is there any more. A directory on
// another mount than dir is an error naming it where refuse_mounts is set,
// before anything in it is read.
inline bool descend(sweep_stack &stack, const char *name, std::string &path, bool refuse_mounts) {
    descriptor inside(open_directory_below(stack.fd(), name));
    if (!inside.is_open()) {
        if (errno == ENOENT) return false;
        fail_below(stack.root_path, "cannot open the directory", "openat", path, errno);
    }
    const sweep_level &holder = *stack.top;
    path.append("/", 1);
    push_level(stack, path.size());
    sweep_level &level = *stack.top;
    const char *call = nullptr;
    int error = identity_of(inside.get(), level.identity, &call);
    if (error != 0) fail_below(stack.root_path, "cannot read the directory", call, path, error);
    level.mount_point_end = holder.mount_point_end != no_mount_point ? holder.mount_point_end
                            : on_mount_of(stack.dir, level.identity) ? no_mount_point
                                                                     : path.size() - 1;
    if (refuse_mounts && level.mount_point_end != no_mount_point)
        fail_below(stack.root_path, mounted_there, no_call, path, level.mount_point_end, EBUSY);
    error = read_names(inside.get(), level.names, call);
    if (error != 0) fail_below(stack.root_path, "cannot read the directory", call, path, error);
    stack.deepest = std::move(inside);
    return true;
}

// Leaves the sweep's directory for the one holding it, which must be the
// directory the sweep came down from; path then names the directory left.
inline void ascend(sweep_stack &stack, std::string &path) {
    sweep_level *left = stack.top;
    stack.top = left->above;
    path.resize(left->prefix_end - 1);
    delete left;
    if (!stack.top->above) {
        stack.deepest.reset();  // back in dir, whose descriptor the tree holds
        return;
    }
    descriptor up(open_descriptor(stack.deepest.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    directory_identity reached{};
    const char *call = "openat";
    int error = up.is_open() ? identity_of(up.get(), reached, &call) : errno;
    if (error != 0)
        fail_below(stack.root_path, "cannot go back up to the directory", call, path, stack.top->prefix_end, error);
    if (!same_directory(reached, stack.top->identity))
        fail_below(stack.root_path, "cannot go back up to the directory: it was moved meanwhile", no_call, path,
                   stack.top->prefix_end, ENOENT);
    stack.deepest = std::move(up);
}

// Whether name in the sweep's directory is a directory; false when it is
// gone (gone then set) or anything else.
inline bool is_directory_there(const sweep_stack &stack, const char *name, const std::string &path,
                                             bool &gone) {
    struct stat status {};
    gone = ::fstatat(stack.fd(), name, &status, AT_SYMLINK_NOFOLLOW) != 0;
    if (gone && errno != ENOENT) fail_below(stack.root_path, "cannot remove", "fstatat", path, errno);
    return !gone && S_ISDIR(status.st_mode);
}

// Removes name from the sweep's directory; what is already gone counts as
// removed.
inline void remove_there(const sweep_stack &stack, const char *name, const std::string &path,
                                       bool directory) {
    if (::unlinkat(stack.fd(), name, directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        fail_below(stack.root_path, "cannot remove", "unlinkat", path, errno);
}

// Goes through everything in the extra directory name of the sweep's
// directory, path naming it, and comes back there. Every directory in it is
// entered as the sweep enters any, and one on another mount than dir (a
// mount point) is an error naming it. Removing, each file and directory in
// it goes, a directory once it is empty; the extra directory itself is its
// holder's to remove. A first pass that only looks makes sure a mount point
// anywhere in it is refused before anything in it is removed.
inline void through_extra(sweep_stack &stack, const char *name, std::string &path, bool removing) {
    const sweep_level *holder = stack.top;
    if (!descend(stack, name, path, true)) return;
    for (;;) {
        sweep_level &here = *stack.top;
        if (here.next == here.names.count) {
            ascend(stack, path);
            if (stack.top == holder) return;
            if (removing) remove_there(stack, path.c_str() + stack.top->prefix_end, path, true);
            continue;
        }
        const char *item = here.names.names[here.next++];
        path.resize(here.prefix_end);
        path.append(item, std::strlen(item));
        bool gone = false;
        if (is_directory_there(stack, item, path, gone))
            descend(stack, item, path, true);
        else if (removing && !gone)
            remove_there(stack, item, path, false);
    }
}

// Goes through dir and the directories the entries lead through, depth
// first, each directory's names in byte order. What the table holds stays, the
// directories it leads through are gone through in turn, and anything else
// goes (or, verifying, would go) with its line and its change: an extra
// directory with everything in it, as one change. Nothing is ever followed,
// what is already gone counts as removed, and nothing is removed on another
// mount than dir's: an extra on one, or with one anywhere inside, is an
// error naming the mount point before anything on it or in the extra
// directory is removed. True when anything was (or would be) removed.
bool sweep_below(const sweep &walk, int root) {
    sweep_stack stack(walk.tree.root, root);
    std::string path;
    push_level(stack, 0);
    const char *call = nullptr;
    int error = identity_of(root, stack.dir, &call);
    stack.top->identity = stack.dir;
    if (error == 0) error = read_names(root, stack.top->names, call);
    if (error != 0) fail_below(stack.root_path, "cannot read the directory", call, path, error);
    bool found = false;
    for (;;) {
        sweep_level &here = *stack.top;
        if (here.next == here.names.count) {
            if (here.removed && !walk.verify && walk.how.flushes)
                note_touched(*walk.how.flushes, path.data(), here.prefix_end == 0 ? 0 : here.prefix_end - 1, false);
            if (!here.above) return found;
            ascend(stack, path);
            continue;
        }
        const char *name = here.names.names[here.next++];
        path.resize(here.prefix_end);
        path.append(name, std::strlen(name));
        standing is = standing_of(walk, path, here.prefix_end);
        if (is == standing::kept) continue;
        // A unit's temporary is never an extra: another run holds it, or it
        // is stale and goes unreported.
        if (is == standing::extra && is_temporary_name(name, std::strlen(name), unit_temporary_prefix) &&
            (walk.verify ? is_regular_file_at(stack.fd(), name)
                         : remove_if_stale(stack.fd(), name) != temporary_found::not_a_file))
            continue;
        bool gone = false, directory = is_directory_there(stack, name, path, gone);
        if (is == standing::led_through) {
            // What is not a directory there the entries' own decisions
            // replace or refuse.
            if (directory) descend(stack, name, path, false);
            continue;
        }
        if (here.mount_point_end != no_mount_point)
            fail_below(stack.root_path, mounted_there, no_call, path, here.mount_point_end, EBUSY);
        if (directory) {
            through_extra(stack, name, path, false);
            if (!walk.verify) through_extra(stack, name, path, true);
        }
        if (!walk.verify && !gone) remove_there(stack, name, path, directory);
        note_change(walk.how, path.c_str(), path.size(), here.prefix_end, change_kind::removed, "removed",
                    walk.verify);
        found = here.removed = true;
    }
}

// Removes, or verifying reports, whatever below dir is neither an entry's
// file, nor a recorded directory, nor a directory on the way to one; dir
// itself and what is above it are never touched. A dir that is missing has
// nothing extra. True when anything was (or would be) removed.
bool remove_extra(target_tree &tree, const stored_table &table, bool verify, const walk_options &how) {
    int root = open_root(tree, false);
    if (root < 0) return false;
    return sweep_below(sweep{tree, table, verify, how}, root);
}

}  // namespace
}  // namespace quennate_runtime

#endif
