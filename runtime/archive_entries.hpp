// The rows only an archive unit has, each to the part that restores it: a
// link, a directory whose bits or time are recorded, a hard link's later
// name. Every other row (a file, a hard-link group's first name, an empty
// directory of a unit without directory rows) takes the walk's own road.
#ifndef QUENNATE_RUNTIME_ARCHIVE_ENTRIES_HPP
#define QUENNATE_RUNTIME_ARCHIVE_ENTRIES_HPP

#include <cstddef>  // std::size_t

#include "changes.hpp"
#include "content.hpp"
#include "directory_modes.hpp"
#include "hard_links.hpp"
#include "links.hpp"
#include "stored_table.hpp"
#include "target_tree.hpp"

namespace quennate_runtime {
namespace {

// Which rows a walk changed, for the directories' rows that follow them;
// kept only for a table with directory rows.
struct changed_rows {
    unsigned char *rows = nullptr;
    explicit changed_rows(const stored_table &table) {
        if (records_directories(table)) rows = new unsigned char[table.count + 1]();
    }
    ~changed_rows() { delete[] rows; }
    changed_rows(const changed_rows &) = delete;
    changed_rows &operator=(const changed_rows &) = delete;
    void note(std::size_t i, bool changed) {
        if (rows) rows[i] = changed ? 1 : 0;
    }
};

// Whether row i is one of those; changed then says whether it was (or would
// be) changed.
inline bool restore_archive_entry(target_tree &tree, const stored_table &table, std::size_t i, bool verify,
                                  const walk_options &how, const changed_rows &walked, bool &changed) {
    if (table.archive == 0) return false;
    if (is_link_entry(table, i))
        changed = restore_link(tree, path_of(table, i), content_of(table, i), verify, how);
    else if (is_directory_entry(table, i) && records_directories(table))
        changed = restore_recorded_directory(tree, table, i, verify, how, walked.rows);
    else if (is_later_hard_link(table, i))
        changed = restore_hard_link(tree, table, i, verify, how);
    else
        return false;
    return true;
}

}  // namespace
}  // namespace quennate_runtime

#endif
