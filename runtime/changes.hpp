// The changes a walk makes (or would make), reported as lines, as data, or
// both.
#ifndef QUENNATE_RUNTIME_CHANGES_HPP
#define QUENNATE_RUNTIME_CHANGES_HPP

#include <cstddef>  // std::size_t
#include <cstring>  // strlen
#include <string>   // the changes' paths

#include "relative_path.hpp"
#include "report.hpp"
#include "walk_options.hpp"

namespace quennate_runtime {
namespace {

// In the order of the unit header's outcome, which is cast from it; the
// last two only in archive units.
enum class change_kind { created, content_updated, permissions_updated, removed, time_updated, hard_link_restored };

// How many records changes holds.
[[maybe_unused]] inline std::size_t count_changes(const std::string &changes) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < changes.size(); at += 2 + std::strlen(changes.c_str() + at + 1)) ++count;
    return count;
}

// Reports one change to the path below dir, given as length characters
// (which the path's last component ends) and ending in a NUL: its record and
// its line naming the whole path where changes are taken, else its line
// naming the last component, which begins at name_at.
inline void note_change(const walk_options &how, const char *path, std::size_t length,
                        std::size_t name_at, change_kind what, const char *outcome, bool would_be) {
    if (how.changes) {
        char kind = static_cast<char>(what);
        how.changes->append(&kind, 1);
        how.changes->append(path, length + 1);
    }
    if (how.print) report(how.changes ? path : path + name_at, outcome, would_be);
}

// An entry's change where changes are taken: the record takes the parts
// with each NUL but the last made a "/", and the line names that path.
inline void note_recorded_change(const walk_options &how, const std::string &parts,
                                               change_kind what, const char *outcome, bool would_be) {
    char kind = static_cast<char>(what);
    how.changes->append(&kind, 1);
    std::size_t at = how.changes->size();
    how.changes->append(parts.data(), parts.size());
    char *path = &(*how.changes)[at];
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (path[i] == '\0') path[i] = '/';
    if (how.print) report(path, outcome, would_be);
}

// An entry's change, from its parts.
inline void note_entry_change(const walk_options &how, const std::string &parts, change_kind what,
                              const char *outcome, bool would_be) {
    if (how.changes)
        note_recorded_change(how, parts, what, outcome, would_be);
    else if (how.print)
        report(parts.c_str() + last_part(parts), outcome, would_be);
}

}  // namespace
}  // namespace quennate_runtime

#endif
