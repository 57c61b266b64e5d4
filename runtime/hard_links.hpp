// Hard links of an archive unit: the input's files that were one inode
// under several names come back so. The group's first name (first in entry
// order) is written as any file; each other name is linked to it with
// linkat, never following a link: under its own name when nothing stands
// there, else under a temporary one renamed over what does.
#ifndef QUENNATE_RUNTIME_HARD_LINKS_HPP
#define QUENNATE_RUNTIME_HARD_LINKS_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <string>   // the entries' parts

#include <fcntl.h>     // AT_SYMLINK_NOFOLLOW, F_DUPFD_CLOEXEC
#include <stdio.h>     // renameat
#include <sys/stat.h>  // fstatat
#include <unistd.h>    // linkat, unlinkat

#include "backup.hpp"
#include "changes.hpp"
#include "decide.hpp"
#include "durable.hpp"
#include "posix_file.hpp"
#include "replace_file.hpp"
#include "stored_table.hpp"
#include "target_tree.hpp"
#include "temporary_file.hpp"

namespace quennate_runtime {
namespace {

inline bool is_later_hard_link(const stored_table &table, std::size_t i) {
    return (table.archive & archive_hard_links) != 0 && table.link_of && table.link_of[i] != i;
}

// Links the file first_name in first_dir at name in parent, over what
// stands there (there says what the decision found).
inline void link_in_place(target_tree &tree, int first_dir, const char *first_name, int parent, const char *name,
                          found there, const entry_place &where, const walk_options &how) {
    if (there == found::missing) {
        if (::linkat(first_dir, first_name, parent, name, 0) == 0) return;
        if (errno != EEXIST) fail("cannot link the file to its group's first name", where, errno);
    }
    char temporary[temporary_name_room];
    int error = EEXIST;
    for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        temporary_name(unit_temporary_prefix, attempt, temporary);
        error = ::linkat(first_dir, first_name, parent, temporary, 0) == 0 ? 0 : errno;
    }
    if (error != 0) fail("cannot link the file to its group's first name", where, error);
    const char *failure = nullptr, *call = nullptr;
    if (there == found::other_content && keeps_backups(how) &&
        (error = keep_backup(tree.way, parent, name, how.backup_suffix, unit_temporary_prefix, call)) != 0)
        failure = "cannot keep a backup of the file";
    else if (::renameat(parent, temporary, parent, name) != 0) {
        error = errno;
        failure = "cannot put the hard link in place";
        call = "renameat";
    }
    // A rename between two names of one inode does nothing: the temporary
    // stays, and goes here in every case.
    ::unlinkat(parent, temporary, 0);
    if (failure && call) fail_call(failure, call, text_of(where), error);
    if (failure) fail(failure, where, error);
}

// The directory of the parts before end, opened name by name from dir
// without following links and without moving the walk's chain; -1 where
// part of it is missing or is no directory.
inline int open_apart(target_tree &tree, const std::string &parts, std::size_t end, const entry_place &where) {
    int root = open_root(tree, false);
    if (root < 0) return -1;
    descriptor at(::fcntl(root, F_DUPFD_CLOEXEC, 3));
    if (!at.is_open()) fail("cannot open the directory", where, errno);
    for (std::size_t begin = 0; begin < end; begin = part_end(parts, begin) + 1) {
        descriptor below(open_directory_below(at.get(), parts.c_str() + begin));
        if (!below.is_open()) return -1;
        at = std::move(below);
    }
    return at.release();
}

// A name of a hard-link group other than its first: linked to the first
// name when missing, or when what stands there is not that inode (another
// file, or a link); true when it was (or would be) changed. Its bytes,
// bits and time are the first name's, which its own row restores.
inline bool restore_hard_link(target_tree &tree, const stored_table &table, std::size_t i, bool verify,
                              const walk_options &how) {
    const std::string first_parts = parts_of(tree.root, path_of(table, static_cast<std::size_t>(table.link_of[i])));
    const std::size_t first_name = last_part(first_parts);
    const entry_place first_where{tree.root, first_parts, first_parts.size()};
    // Opened apart from the walk's chain, which stays on this entry's way.
    descriptor first_dir(open_apart(tree, first_parts, first_name, first_where));
    struct stat first {};
    bool first_there = first_dir.is_open() &&
                       ::fstatat(first_dir.get(), first_parts.c_str() + first_name, &first, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(first.st_mode);
    if (!first_there && !verify)
        fail("cannot link the file: its group's first name is not a regular file", first_where, ENOENT);

    std::string parts = parts_of(tree.root, path_of(table, i));
    const std::size_t name = last_part(parts);
    const entry_place where{tree.root, parts, parts.size()};
    int parent = enter(tree, parts, name, false);
    found what = found::missing;
    struct stat status {};
    if (parent >= 0 && !made_by_walk(tree, name)) {
        if (::fstatat(parent, parts.c_str() + name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) fail_not_regular(where, status.st_mode);
            bool same_inode = first_there && status.st_dev == first.st_dev && status.st_ino == first.st_ino;
            what = same_inode || (how.keep_existing && S_ISREG(status.st_mode)) ? found::same
                   : S_ISLNK(status.st_mode)                                   ? found::link
                                                                               : found::other_content;
        } else if (errno != ENOENT) {
            fail("cannot look up the file", where, errno);
        }
    }
    if (what == found::same) return false;
    if (!verify) {
        if (parent < 0) {
            parent = enter(tree, parts, name, true);
            if (how.flushes) note_made_directories(*how.flushes, tree);
        }
        link_in_place(tree, first_dir.get(), first_parts.c_str() + first_name, parent, parts.c_str() + name, what,
                      where, how);
        if (how.flushes) note_touched(*how.flushes, parts, name);
    }
    bool created = what == found::missing;
    note_entry_change(how, parts, created ? change_kind::created : change_kind::hard_link_restored,
                      created ? "created" : "updated (hard link restored)", verify);
    return true;
}

}  // namespace
}  // namespace quennate_runtime

#endif
