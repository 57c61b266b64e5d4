// What a walk is asked to do besides its entries' plain restore: one value
// threaded from the walk down to the decision, the writing and the report.
#ifndef QUENNATE_RUNTIME_WALK_OPTIONS_HPP
#define QUENNATE_RUNTIME_WALK_OPTIONS_HPP

#include <cerrno>  // EINVAL for a backup suffix that names no file beside
#include <string>  // the changes as data, and dir in an error

#include "durable.hpp"
#include "errors.hpp"

namespace quennate_runtime {
namespace {

// One options value threaded through the walk. The entry functions without
// options walk with the defaults: lines naming the last component, nothing
// else; the forms with options take the changes as data, and their lines
// name the path below dir.
struct walk_options {
    bool print = true;
    bool keep_existing = false;           // a regular file where an entry goes is left as it is
    bool remove_extra = false;            // what the unit does not hold below dir goes
    const char *backup_suffix = nullptr;  // a replaced file's old inode kept as NAME + suffix
    flush_list *flushes = nullptr;        // set for a durable walk: what to flush at its end
    // Where the changes go as data, a record each: the kind as one byte,
    // the path below dir, a NUL. The unit makes its own list of them once
    // the walk is done, so that the runtime needs none of the header's types.
    std::string *changes = nullptr;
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

}  // namespace
}  // namespace quennate_runtime

#endif
