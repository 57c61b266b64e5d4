// What a walk is asked to do besides its entries' plain restore, and the
// changes it makes (or would make), reported as lines, as data, or both.
#ifndef QUENNATE_RUNTIME_CHANGES_HPP
#define QUENNATE_RUNTIME_CHANGES_HPP

#include <cerrno>   // EINVAL for a backup suffix that names no file beside
#include <cstddef>  // std::size_t
#include <string>   // the changes' paths

#include "durable.hpp"
#include "posix_file.hpp"
#include "report.hpp"

namespace quennate_runtime {
namespace {

// In the order of the unit header's outcome, which is cast from it.
enum class change_kind { created, content_updated, permissions_updated, removed };

// Where the changes go as data: the unit's own list, through a function that
// knows its type, so that the runtime needs none of the header's types.
struct change_list {
    void *list = nullptr;
    void (*add)(void *list, std::string path, change_kind what) = nullptr;
};

// One options value threaded through the walk. The entry functions without
// options walk with the defaults: lines naming the last component, nothing
// else.
struct walk_options {
    bool print = true;
    bool whole_paths = false;             // lines name the path below dir
    bool keep_existing = false;           // a regular file where an entry goes is left as it is
    bool remove_extra = false;            // what the unit does not hold below dir goes
    const char *backup_suffix = nullptr;  // a replaced file's old inode kept as NAME + suffix
    flush_list *flushes = nullptr;        // set for a durable walk: what to flush at its end
    change_list changes;
};

inline bool keeps_backups(const walk_options &how) {
    return how.backup_suffix != nullptr && how.backup_suffix[0] != '\0';
}

// A suffix that is empty or holds a "/" would not name a file beside the
// replaced one: refused before anything is looked at.
inline void check_backup_suffix(const walk_options &how, const std::string &dir) {
    if (!how.backup_suffix) return;
    bool usable = how.backup_suffix[0] != '\0';
    for (const char *c = how.backup_suffix; *c; ++c)
        if (*c == '/') usable = false;
    if (!usable) fail("cannot recreate: the backup suffix must be a non-empty name without \"/\"", dir, EINVAL);
}

// Reports one change to the path below dir (name_at: where its last
// component begins): its line when printing, its record when listing.
inline void note_change(const walk_options &how, const std::string &path, std::size_t name_at,
                        change_kind what, const char *outcome, bool would_be) {
    if (how.print) report(how.whole_paths ? path.c_str() : path.c_str() + name_at, outcome, would_be);
    if (how.changes.add) how.changes.add(how.changes.list, path, what);
}

}  // namespace
}  // namespace quennate_runtime

#endif
