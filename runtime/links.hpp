// Symbolic links of an archive unit: each recorded with its target text as
// it was (relative or absolute, dangling or not), stored as the row's bytes.
// A link is made under a temporary name, given its time there, and renamed
// over what stands at its name (a file or another link), so that a reader
// sees the old name or the new; nothing at or through a link is followed.
#ifndef QUENNATE_RUNTIME_LINKS_HPP
#define QUENNATE_RUNTIME_LINKS_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <cstring>  // memcmp
#include <string>   // a link's target text

#include <fcntl.h>     // AT_SYMLINK_NOFOLLOW
#include <stdio.h>     // renameat
#include <sys/stat.h>  // fstatat
#include <unistd.h>    // symlinkat, readlinkat, unlinkat

#include "backup.hpp"
#include "changes.hpp"
#include "content.hpp"
#include "decide.hpp"
#include "durable.hpp"
#include "entry_bytes.hpp"
#include "replace_file.hpp"
#include "repair_in_place.hpp"
#include "target_tree.hpp"
#include "temporary_file.hpp"
#include "times.hpp"

namespace quennate_runtime {
namespace {

// A recorded link's target text: its row's bytes.
inline std::string link_target_of(const content &expected) {
    std::string text(expected.size, '\0');
    if (expected.size > 0) text.resize(decode_into(expected, reinterpret_cast<unsigned char *>(&text[0])));
    return text;
}

// What stands at name in parent against the link to target: missing, the
// link itself (same), the link with another time (other_time), or another
// link or a regular file (other_content). A directory or anything else is
// an error, as where a file goes: it may hold data. With keep_existing, a
// link or regular file there counts as the same.
inline found look_at_link(int parent, const char *name, const std::string &target, const content &expected,
                          const entry_place &where, bool keep_existing) {
    struct stat status {};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail("cannot look up the symbolic link", where, errno);
        return found::missing;
    }
    if (!S_ISLNK(status.st_mode) && !S_ISREG(status.st_mode))
        fail_because("cannot make the symbolic link", standing_in_place(status.st_mode), where,
                     S_ISDIR(status.st_mode) ? EISDIR : EEXIST);
    if (keep_existing) return found::same;
    if (!S_ISLNK(status.st_mode)) return found::other_content;
    // One byte more than the target, to see a longer one.
    std::string there(target.size() + 1, '\0');
    ssize_t got = ::readlinkat(parent, name, &there[0], there.size());
    if (got < 0) {
        if (errno == ENOENT) return found::missing;
        if (errno == EINVAL) return found::other_content;  // no longer a link
        fail("cannot read the symbolic link", where, errno);
    }
    if (static_cast<std::size_t>(got) != target.size() || std::memcmp(there.data(), target.data(), target.size()) != 0)
        return found::other_content;
    return same_mtime(status, expected) ? found::same : found::other_time;
}

// Makes the link to target under a fresh temporary name in parent, sets its
// time there and renames it over name; a regular file replaced is first kept
// as a backup when asked. The temporary is removed on any failure.
inline void make_link(target_tree &tree, int parent, const char *name, const std::string &target,
                      const content &expected, found there, const entry_place &where,
                      const walk_options &how) {
    char temporary[temporary_name_room];
    int error = EEXIST;
    for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        temporary_name(unit_temporary_prefix, attempt, temporary);
        error = ::symlinkat(target.c_str(), parent, temporary) == 0 ? 0 : errno;
    }
    if (error != 0) fail("cannot make the symbolic link", where, error);
    const char *failure = nullptr, *call = nullptr;
    if (expected.timed && (error = set_time_at(parent, temporary, expected)) != 0)
        failure = "cannot set the symbolic link's modification time";
    else if (there == found::other_content && keeps_backups(how) &&
             (error = keep_backup(tree.way, parent, name, how.backup_suffix, unit_temporary_prefix, call)) != 0)
        failure = "cannot keep a backup of the file";
    else if (::renameat(parent, temporary, parent, name) != 0) {
        error = errno;
        failure = "cannot put the symbolic link in place";
        call = "renameat";
    }
    if (failure) {
        ::unlinkat(parent, temporary, 0);
        if (call) fail_call(failure, call, text_of(where), error);
        fail(failure, where, error);
    }
}

inline const char *link_outcome(found what) {
    if (what == found::missing) return "created";
    if (what == found::other_time) return "updated (time changed)";
    return "updated (target changed)";
}

// One recorded link below the tree's dir: made when missing, replaced when
// another link or a file stands there, its time set alone where only that
// differs and only the running user can change the directory's names (else
// it is made anew); true when it was (or would be) changed.
inline bool restore_link(target_tree &tree, const char *relative, const content &expected, bool verify,
                         const walk_options &how) {
    std::string parts = parts_of(tree.root, relative);
    const std::size_t name = last_part(parts);
    const entry_place where{tree.root, parts, parts.size()};
    const std::string target = link_target_of(expected);
    int parent = enter(tree, parts, name, false);
    found what = parent < 0 || made_by_walk(tree, name)
                     ? found::missing
                     : look_at_link(parent, parts.c_str() + name, target, expected, where, how.keep_existing);
    if (what == found::same) return false;
    if (!verify) {
        if (parent < 0) {
            parent = enter(tree, parts, name, true);
            if (how.flushes) note_made_directories(*how.flushes, tree);
        }
        int error = 0;
        if (what == found::other_time && names_only_ours(parent)) {
            if ((error = set_time_at(parent, parts.c_str() + name, expected)) != 0)
                fail("cannot set the symbolic link's modification time", where, error);
        } else {
            make_link(tree, parent, parts.c_str() + name, target, expected, what, where, how);
            if (how.flushes) note_touched(*how.flushes, parts, name);
        }
    }
    change_kind kind = what == found::missing      ? change_kind::created
                       : what == found::other_time ? change_kind::time_updated
                                                   : change_kind::content_updated;
    note_entry_change(how, parts, kind, link_outcome(what), verify);
    return true;
}

}  // namespace
}  // namespace quennate_runtime

#endif
