// The recorded directories of an archive unit: every directory below dir,
// each row after everything below it (the generator's order), so that its
// permission bits (set-ID and sticky included) and its time are set once
// its entries are written: a 0555 directory still receives its files, and
// no child written later moves its time. Each is opened without following
// a link (target_tree): a link planted in its place is replaced, and no
// directory outside dir gets bits or a time.
#ifndef QUENNATE_RUNTIME_DIRECTORY_MODES_HPP
#define QUENNATE_RUNTIME_DIRECTORY_MODES_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstddef>  // std::size_t
#include <cstring>  // strlen, strncmp, strchr
#include <string>   // the entry's parts

#include <sys/stat.h>  // fstat

#include "changes.hpp"
#include "content.hpp"
#include "durable.hpp"
#include "posix_file.hpp"
#include "replace_file.hpp"
#include "stored_table.hpp"
#include "target_tree.hpp"
#include "times.hpp"

namespace quennate_runtime {
namespace {

// Whether the table records directories' bits or times, so that every
// directory has a row.
inline bool records_directories(const stored_table &table) {
    return (table.archive & (archive_times | archive_dir_modes)) != 0;
}

// Sets the open directory's bits (when recorded) and time (when recorded).
inline void set_directory_state(int fd, const content &expected, bool bits, const entry_place &where) {
    if (bits) {
        mode_t got = expected.permissions;
        int error = set_permissions_exactly(fd, expected.permissions, got);
        if (got != expected.permissions) fail_bits_refused(where, expected.permissions, got);
        if (error != 0) fail("cannot set the directory's permission bits", where, error);
    }
    int error = expected.timed ? set_time_of(fd, expected) : 0;
    if (error != 0) fail("cannot set the directory's modification time", where, error);
}

// Whether this walk changed a name right inside the directory of row i:
// its entries are the rows just before it (the generator's order), and
// changed says which rows the walk changed.
inline bool changed_inside(const stored_table &table, std::size_t i, const unsigned char *changed) {
    const char *directory = path_of(table, i);
    const std::size_t length = std::strlen(directory);
    for (std::size_t j = i; j-- > 0;) {
        const char *path = path_of(table, j);
        if (std::strncmp(path, directory, length) != 0 || path[length] != '/') return false;
        if (changed[j] && !std::strchr(path + length + 1, '/')) return true;
    }
    return false;
}

// One recorded directory: made when missing (or a link in its place), its
// bits and time set where they differ; true when anything was (or would
// be) changed. A time this walk moved by changing a name inside is set
// back quietly: the change inside was reported, and verification could
// not have foretold this one.
inline bool restore_recorded_directory(target_tree &tree, const stored_table &table, std::size_t i, bool verify,
                                       const walk_options &how, const unsigned char *changed) {
    std::string parts = parts_of(tree.root, path_of(table, i));
    const entry_place where{tree.root, parts, parts.size()};
    const content expected = content_of(table, i);
    const bool bits = (table.archive & archive_dir_modes) != 0;
    int fd = enter(tree, parts, parts.size(), false);
    change_kind kind = change_kind::created;
    const char *outcome = "created";
    // Made by this walk for an entry below it: new, whatever it is set to.
    if (fd >= 0 && !made_by_walk(tree, parts.size())) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) fail("cannot look up the directory", where, errno);
        bool other_bits = bits && (status.st_mode & 07777) != expected.permissions;
        if (!other_bits && same_mtime(status, expected)) return false;
        if (!other_bits && !verify && changed_inside(table, i, changed)) {
            set_directory_state(fd, expected, false, where);
            return false;
        }
        kind = other_bits ? change_kind::permissions_updated : change_kind::time_updated;
        outcome = other_bits ? "updated (permissions changed)" : "updated (time changed)";
    }
    if (!verify) {
        if (fd < 0) {
            fd = enter(tree, parts, parts.size(), true);
            if (how.flushes) note_made_directories(*how.flushes, tree);
        }
        set_directory_state(fd, expected, bits, where);
    }
    note_entry_change(how, parts, kind, outcome, verify);
    return true;
}

// After removals (which change the times of the directories they were in):
// each recorded directory's time set once more, quietly, deepest first.
inline void settle_directory_times(target_tree &tree, const stored_table &table) {
    if (!table.mtime) return;
    for (std::size_t i = 0; i < table.count; ++i) {
        if (!is_directory_entry(table, i)) continue;
        std::string parts = parts_of(tree.root, path_of(table, i));
        int fd = enter(tree, parts, parts.size(), false);
        if (fd < 0) continue;
        const content expected = content_of(table, i);
        struct stat status {};
        if (::fstat(fd, &status) == 0 && same_mtime(status, expected)) continue;
        set_directory_state(fd, expected, false, entry_place{tree.root, parts, parts.size()});
    }
}

}  // namespace
}  // namespace quennate_runtime

#endif
