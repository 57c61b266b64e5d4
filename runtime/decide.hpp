// The decision for one entry: what stands where it goes, and what recreating
// it must do. Deciding changes nothing, so verification is the decision alone
// and recreation the decision applied.
#ifndef QUENNATE_RUNTIME_DECIDE_HPP
#define QUENNATE_RUNTIME_DECIDE_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <string>   // the entry's parts

#include <fcntl.h>         // openat, AT_SYMLINK_NOFOLLOW
#include <sys/resource.h>  // getrlimit: the file-size limit
#include <sys/stat.h>      // fstatat, fstat

#include "compare.hpp"
#include "content.hpp"
#include "posix_file.hpp"
#include "repair_in_place.hpp"
#include "target_tree.hpp"
#include "times.hpp"

namespace quennate_runtime {
namespace {

// other_time only for an archive unit that records times.
enum class found { missing, link, other_content, other_permissions, other_time, same };

struct decision {
    found what = found::same;
    bool rewrite = false;  // written anew; otherwise, unless same, its bits repaired in place
    int parent = -1;       // the file's directory, -1 where that is missing
    descriptor file;       // the file compared, whose bits a repair changes
};

const char *outcome_of(found what) {
    if (what == found::missing) return "created";
    if (what == found::other_permissions) return "updated (permissions changed)";
    if (what == found::other_time) return "updated (time changed)";
    return "updated (hash changed)";
}

// Anything but a regular file or a link where a file goes is left alone:
// it may hold data, or be a FIFO that would block a reader.
[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail_not_regular(const entry_place &target, mode_t mode) {
    fail_because("cannot write the file", standing_in_place(mode), target,
                 S_ISDIR(mode) ? EISDIR : EEXIST);
}

// A write past the file-size limit would end the program with SIGXFSZ, or
// fail part-way where that signal is ignored: the entry is refused before
// anything is written instead. The caller's signal handling is left alone.
// The limit is read once per walk. Every write checks it (write_file); the
// decision checks it too where it already knows the file is written anew,
// so that verifying raises what recreating would.
void check_size_limit(target_tree &tree, const content &expected, const entry_place &target) {
    if (!tree.size_limit_read) {
        struct rlimit limit {};
        tree.size_limit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
        tree.size_limit_read = true;
    }
    if (tree.size_limit != RLIM_INFINITY && expected.size > tree.size_limit)
        fail("cannot write the file: it is larger than the file-size limit (ulimit -f)", target,
             EFBIG);
}

// What stands at name in parent, compared with the content. One status
// query settles a missing file, a link and a size that differs; otherwise
// the file is opened without following links or blocking, checked once
// more on the open descriptor, and compared byte by byte. A file that cannot
// be opened or read for that is an error (too many open files, a file the
// running user may not read): what it holds is not known, so neither is
// what recreating would do. With keep_regular, any regular file there counts
// as the same, unread.
inline decision look_at(int parent, const char *name, const content &expected,
                        unsigned char *buffer, const entry_place &target, bool keep_regular = false) {
    decision found_there;
    found_there.parent = parent;
    struct stat status {};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail_call("cannot look up the file", "fstatat", text_of(target), errno);
        found_there.what = found::missing;
        return found_there;
    }
    found_there.what = found::other_content;
    if (S_ISLNK(status.st_mode)) {
        found_there.what = found::link;
        return found_there;
    }
    if (!S_ISREG(status.st_mode)) fail_not_regular(target, status.st_mode);
    if (keep_regular) {
        found_there.what = found::same;
        return found_there;
    }
    if (static_cast<std::uint64_t>(status.st_size) != expected.size) return found_there;
    const int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    descriptor file(open_descriptor(parent, name, read_flags));
    // Removed since the status query, or a link put there: recreation
    // writes the file as it would then.
    if (!file.is_open() && (errno == ENOENT || errno == ELOOP)) {
        found_there.what = errno == ENOENT ? found::missing : found::link;
        return found_there;
    }
    if (!file.is_open()) fail_call("cannot open the file to compare it", "openat", text_of(target), errno);
    if (::fstat(file.get(), &status) != 0)
        fail_call("cannot open the file to compare it", "fstat", text_of(target), errno);
    if (!S_ISREG(status.st_mode)) fail_not_regular(target, status.st_mode);
    if (static_cast<std::uint64_t>(status.st_size) != expected.size) return found_there;
    int error = 0;
    bool same = holds_content(file.get(), expected, static_cast<std::size_t>(status.st_size),
                              buffer, error);
    if (error != 0) fail_call("cannot read the file to compare it", "read", text_of(target), error);
    if (!same) return found_there;
    bool same_bits = (status.st_mode & 07777) == expected.permissions;
    if (same_bits && same_mtime(status, expected)) {
        found_there.what = found::same;
        return found_there;
    }
    found_there.what = same_bits ? found::other_time : found::other_permissions;
    // A file with other names may be one outside dir too (a hard link), and
    // where others may change the names in its directory, the file opened may
    // be given one outside, or this name taken away, at any moment: its bits
    // are then changed by writing it anew, never through the inode.
    found_there.rewrite = status.st_nlink > 1 || !names_only_ours(parent);
    found_there.file = std::move(file);
    return found_there;
}

// The decision for the file at the parts' last component. In a directory
// this walk made, the files of the entries are still missing, so no query is
// made there. With keep_existing, a regular file there is left as it is.
// Raises what recreating would raise.
inline decision decide_file(target_tree &tree, const std::string &parts, const content &expected,
                            bool keep_existing = false) {
    const std::size_t name = last_part(parts);
    const entry_place target{tree.root, parts, parts.size()};
    int parent = enter(tree, parts, name, false);
    decision chosen;
    if (parent < 0 || made_by_walk(tree, name)) {
        chosen.what = found::missing;
        chosen.parent = parent;
    } else {
        chosen = look_at(parent, parts.c_str() + name, expected, buffer_of(tree), target,
                         keep_existing);
    }
    if (chosen.what != found::same && chosen.what != found::other_permissions && chosen.what != found::other_time)
        chosen.rewrite = true;
    if (chosen.rewrite) check_size_limit(tree, expected, target);
    return chosen;
}

// Whether the recorded directory of the parts stands there (a link in its
// place does not count).
bool directory_present(target_tree &tree, const std::string &parts) {
    return enter(tree, parts, parts.size(), false) >= 0;
}

}  // namespace
}  // namespace quennate_runtime

#endif
