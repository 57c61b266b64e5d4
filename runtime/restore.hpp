// What units run: the walk's operations unit_api.hpp declares, over the one
// stored_table of either form; the one walk they share; and the restore
// operation for bytes in memory. The reads that touch no disk are
// in_memory's, shared with Windows.
#ifndef QUENNATE_RUNTIME_RESTORE_HPP
#define QUENNATE_RUNTIME_RESTORE_HPP

#include <cerrno>      // ENOENT for an empty dir
#include <cstddef>     // std::size_t
#include <cstdint>     // std::uint64_t
#include <cstdio>      // fflush when the walk ends or an error leaves
#include <filesystem>  // the path and bits of the in-memory form
#include <string>      // paths, read's content, the change records
#include <string_view>  // read's path

#include "archive_entries.hpp"
#include "backup.hpp"
#include "changes.hpp"
#include "content.hpp"
#include "decide.hpp"
#include "directory_modes.hpp"
#include "durable.hpp"
#include "entry_bytes.hpp"
#include "path_index.hpp"
#include "remove_extra.hpp"
#include "replace_file.hpp"
#include "report.hpp"
#include "stored_table.hpp"
#include "target_tree.hpp"
#include "unit_api.hpp"

namespace quennate_runtime {
namespace {

// Recreating changes what differs; verifying only says what would change.
enum class walk_mode { recreate, verify };

inline change_kind kind_of(found what) {
    if (what == found::missing) return change_kind::created;
    if (what == found::other_permissions) return change_kind::permissions_updated;
    if (what == found::other_time) return change_kind::time_updated;
    return change_kind::content_updated;
}

// One file below the tree's dir: written when missing, a link or different
// in content, its bits alone repaired when only they differ; true when it was
// (or would be) changed, with its change reported. Errors raise
// filesystem_error naming the path, with no line printed.
inline bool restore_file(target_tree &tree, const char *relative, const content &expected,
                         walk_mode mode, const walk_options &how = walk_options()) {
    std::string parts = parts_of(tree.root, relative);
    decision chosen = decide_file(tree, parts, expected, how.keep_existing);
    if (chosen.what == found::same) return false;
    if (chosen.what == found::other_content && keeps_backups(how))
        check_backup_name_length(chosen.parent, parts.c_str() + last_part(parts), how.backup_suffix,
                                 entry_place{tree.root, parts, parts.size()});
    if (mode == walk_mode::recreate) apply(tree, parts, expected, chosen, how);
    note_entry_change(how, parts, kind_of(chosen.what), outcome_of(chosen.what), mode == walk_mode::verify);
    return true;
}

// A recorded empty directory: made, with any missing parents, when it is
// missing or a link stands in its place; true when it was (or would be).
inline bool restore_directory(target_tree &tree, const char *relative, walk_mode mode,
                              const walk_options &how = walk_options()) {
    std::string parts = parts_of(tree.root, relative);
    if (directory_present(tree, parts)) return false;
    if (mode == walk_mode::recreate) {
        enter(tree, parts, parts.size(), true);
        if (how.flushes) note_made_directories(*how.flushes, tree);
    }
    note_entry_change(how, parts, change_kind::created, "created", mode == walk_mode::verify);
    return true;
}

// Each entry below dir in table order, then with remove_extra what the
// table does not hold, then for a durable walk the flushes of the
// directories it changed; true when anything differed. This is the one
// walk: every operation that recreates or verifies comes here, and only
// mode tells recreating from verifying. An error ends the walk; the lines
// of the entries already done are flushed first, since an error nobody
// catches aborts without flushing standard output.
inline bool restore_walk(const std::string &dir, const stored_table &entries, walk_mode mode,
                         const walk_options &how = walk_options()) {
    const stored_table table = opaque(entries);
    target_tree tree(dir);
    bool differed = false;
    changed_rows walked(table);
    try {
        for (std::size_t i = 0; i < table.count; ++i) {
            bool changed = false;
            if (!restore_archive_entry(tree, table, i, mode == walk_mode::verify, how, walked, changed))
                changed = is_directory_entry(table, i)
                              ? restore_directory(tree, path_of(table, i), mode, how)
                              : restore_file(tree, path_of(table, i), content_of(table, i), mode, how);
            walked.note(i, changed);
            differed = differed || changed;
        }
        if (how.remove_extra && remove_extra(tree, table, mode == walk_mode::verify, how)) {
            differed = true;
            if (mode == walk_mode::recreate) settle_directory_times(tree, table);
        }
        if (how.flushes && mode == walk_mode::recreate) flush_touched(tree, *how.flushes);
    } catch (...) {
        std::fflush(stdout);
        throw;
    }
    // The lines are out when the walk returns, as when each had its write.
    std::fflush(stdout);
    return differed;
}

// An empty dir names no directory: the entry functions take it for the
// working directory, as they always have, but the forms with options, which
// may remove what they do not hold, refuse it as tar -C "" does.
[[gnu::cold]] inline void check_dir_named(const std::string &dir) {
    if (dir.empty()) fail("cannot open the directory: its path is empty", dir, ENOENT);
}

// The walk with options: each change goes to how.changes (and, with
// how.print, to its line, naming the path below dir); durable walks flush
// what they wrote before returning. how.changes must be set; on an error
// it holds the changes made before it. What would make the walk wrong
// whatever is on disk is refused before anything is looked at.
inline void walk_with_options(const std::string &dir, const stored_table &table, walk_mode mode,
                              walk_options how, bool durable) {
    check_dir_named(dir);
    check_backup_suffix(how, dir);
    check_backup_names(table, how, dir);
    flush_list flushes;
    if (durable) {
        how.flushes = &flushes;
        if (mode == walk_mode::recreate) flushes.missing_levels = missing_levels_of(dir);
    }
    restore_walk(dir, table, mode, how);
}

// ---- The unit API (unit_api.hpp) ---------------------------------------

bool recreate(const std::string &dir, const stored_table &table) {
    return restore_walk(dir, table, walk_mode::recreate);
}

// Prints, for each difference, the line recreation would print with
// "would be " before the outcome, and raises what recreation would raise.
bool verify(const std::string &dir, const stored_table &table) {
    return !restore_walk(dir, table, walk_mode::verify);
}

// The walk with options; each change goes to noted as a record (its
// outcome's byte, its path below dir, a NUL), which on an error holds the
// changes made before it.
void walk(const std::string &dir, const stored_table &table, const quennate_api::options &how, bool verifying,
          std::string &noted) {
    walk_options chosen;
    chosen.print = how.print;
    chosen.keep_existing = how.keep_existing;
    chosen.remove_extra = how.remove_extra;
    chosen.backup_suffix = how.backup_suffix;
    chosen.changes = &noted;
    walk_with_options(dir, table, verifying ? walk_mode::verify : walk_mode::recreate, chosen, how.durable);
}

// The restore operation for bytes already in memory: writes the file only
// when missing, a link or different in content, else repairs only its
// permission bits; true when anything was changed. The target's directory is
// the caller's, used as given. The expected hash is no longer consulted:
// comparing the bytes themselves answers the same for every file but one
// crafted to collide with it.
[[maybe_unused]] bool _recreate_file_(const fs::path &target, std::uint64_t expected_hash,
                                      fs::perms permissions, const unsigned char *data,
                                      std::size_t size) {
    (void)expected_hash;
    target_tree tree(target.parent_path().string());
    content expected{nullptr, 0, data, size, static_cast<mode_t>(permissions), expected_hash, false};
    bool changed = false;
    try {
        changed = restore_file(tree, target.filename().c_str(), expected, walk_mode::recreate);
    } catch (...) {
        std::fflush(stdout);
        throw;
    }
    std::fflush(stdout);
    return changed;
}

}  // namespace
}  // namespace quennate_runtime

#endif
