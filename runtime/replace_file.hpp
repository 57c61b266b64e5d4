// Recreating one file: a complete temporary file in the target's directory,
// put in place in one step, or the bits alone repaired where the decision
// allows it.
#ifndef QUENNATE_RUNTIME_REPLACE_FILE_HPP
#define QUENNATE_RUNTIME_REPLACE_FILE_HPP

#include <cerrno>  // errno values for the errors raised
#include <string>  // the entry's parts

#include <sys/stat.h>  // fchmod
#include <unistd.h>    // close, unlinkat, fsync

#include "backup.hpp"
#include "changes.hpp"
#include "content.hpp"
#include "decide.hpp"
#include "durable.hpp"
#include "posix_file.hpp"
#include "target_tree.hpp"
#include "temporary_file.hpp"

namespace quennate_runtime {
namespace {

// The prefix of the temporaries units make; a kill may leave a named one.
constexpr const char unit_temporary_prefix[] = ".quennate-";

// Writes the content to fd a piece at a time, the text decoded into one
// reused buffer, so no buffer of the whole file is faulted in.
inline bool fill(int fd, const content &expected, unsigned char *buffer) {
    content_reader reader(expected, write_piece_bytes);
    const unsigned char *piece = nullptr;
    for (std::size_t got; (got = reader.next(buffer, piece)) > 0;)
        if (!write_all(fd, piece, got)) return false;
    return true;
}

// Writes the file at name in parent with its bytes and permission bits, in
// place of what was found there; durable, it is flushed before it gets the
// name, and other content found there is first kept as a backup when asked.
// Any failure removes the temporary file.
inline void write_file(target_tree &tree, int parent, const char *name, const content &expected,
                       found there, const entry_place &target,
                       const walk_options &how = walk_options()) {
    temporary_file temporary;
    if (!create_temporary(parent, unit_temporary_prefix, O_WRONLY, temporary))
        fail("cannot create a temporary file to write", target, errno);
    const char *failure = nullptr;
    int error = 0;
    errno = 0;  // a write that returns 0 sets none
    if (!fill(temporary.file.get(), expected, buffer_of(tree)))
        failure = "cannot write";
    else if (::fchmod(temporary.file.get(), expected.permissions) != 0)
        failure = "cannot set permissions";
    else if (how.flushes && ::fsync(temporary.file.get()) != 0)
        failure = "cannot flush";
    else if (there == found::other_content && keeps_backups(how) &&
             (error = keep_backup(tree.way, parent, name, how.backup_suffix, unit_temporary_prefix)) != 0)
        failure = "cannot keep a backup";
    else if ((error = put_in_place(tree.way, parent, unit_temporary_prefix, temporary, name,
                                   there == found::missing)) != 0)
        failure = there == found::link ? "cannot replace a symbolic link" : "cannot replace";
    if (failure && error == 0) error = errno == 0 ? EIO : errno;
    if (::close(temporary.file.release()) != 0 && !failure) {
        failure = "cannot write";
        error = errno;
    }
    if (temporary.name[0]) ::unlinkat(parent, temporary.name, 0);
    if (failure) fail(failure, target, error);
}

// Carries out the decision for the file at the parts' last component. A
// durable walk flushes a file whose bits alone were set, and notes the
// directories that got names for flushing at its end.
inline void apply(target_tree &tree, const std::string &parts, const content &expected,
                  decision &chosen, const walk_options &how = walk_options()) {
    const std::size_t name = last_part(parts);
    const entry_place target{tree.root, parts, parts.size()};
    if (!chosen.rewrite) {
        if (::fchmod(chosen.file.get(), expected.permissions) != 0)
            fail("cannot set permissions", target, errno);
        if (how.flushes && ::fsync(chosen.file.get()) != 0) fail("cannot flush", target, errno);
        return;
    }
    if (chosen.parent < 0) {
        chosen.parent = enter(tree, parts, name, true);
        if (how.flushes) note_made_directories(*how.flushes, tree);
    }
    write_file(tree, chosen.parent, parts.c_str() + name, expected, chosen.what, target, how);
    if (how.flushes) note_touched(*how.flushes, parts, name);
}

}  // namespace
}  // namespace quennate_runtime

#endif
