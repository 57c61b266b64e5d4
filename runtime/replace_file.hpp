// Recreating one file: a complete temporary file in the target's directory,
// put in place in one step, or the bits alone repaired where the decision
// allows it.
#ifndef QUENNATE_RUNTIME_REPLACE_FILE_HPP
#define QUENNATE_RUNTIME_REPLACE_FILE_HPP

#include <cerrno>   // errno values for the errors raised
#include <cstdio>   // snprintf: the bits in a message
#include <cstring>  // strcmp: the call that failed
#include <string>   // the entry's parts

#include <sys/stat.h>  // fstat: the bits an unnamed temporary came out with
#include <unistd.h>    // close, unlinkat, fsync

#include "backup.hpp"
#include "changes.hpp"
#include "content.hpp"
#include "decide.hpp"
#include "durable.hpp"
#include "posix_file.hpp"
#include "repair_in_place.hpp"
#include "target_tree.hpp"
#include "temporary_file.hpp"
#include "times.hpp"

namespace quennate_runtime {
namespace {

// Writes the content to fd a piece at a time, the text decoded into one
// reused buffer, so no buffer of the whole file is faulted in; what went
// out is counted and hashed into written on the way.
bool fill(int fd, const content &expected, unsigned char *buffer, bytes_seen &written) {
    content_reader reader(expected, write_piece_bytes);
    const unsigned char *piece = nullptr;
    for (std::size_t got; (got = reader.next(buffer, piece)) > 0;) {
        written.add(piece, got);
        if (!write_all(fd, piece, got)) return false;
    }
    return true;
}

// Raises the error of permission bits the system would not set.
[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail_bits_refused(const entry_place &target, mode_t wanted, mode_t got) {
    char what[96];
    const unsigned shown_wanted = wanted, shown_got = got;  // mode_t may be narrower
    std::snprintf(what, sizeof what, "cannot set permission bits %04o: the system set %04o",
                  shown_wanted, shown_got);
    fail(what, target, EPERM);
}

// What a failure to collect the late errors says: a close that failed is
// the filesystem's report on the writes, and the message names the close in
// its own words; call is then cleared.
inline const char *late_failure(const char *&call) {
    if (std::strcmp(call, "close") != 0) return "cannot write the file";
    call = nullptr;
    return "cannot write the file: the filesystem reported it when the file was closed";
}

// Whether an unnamed temporary, made with the bits it is to have, came out
// with them: the umask or a default ACL may have taken some away, and the
// system may have dropped a set-ID bit. Reading them back costs less than
// setting them again, which only a file that differs then needs.
inline bool has_bits_already(const temporary_file &temporary, mode_t permissions) {
    struct stat status {};
    return !temporary.name[0] && ::fstat(temporary.file.get(), &status) == 0 &&
           (status.st_mode & 07777) == permissions;
}

// Writes the file at name in parent with its bytes and permission bits, in
// place of what was found there; durable, it is flushed before it gets the
// name, and other content found there is first kept as a backup when asked.
// Every write is held to the file-size limit here, whatever led to it (a
// bits-only repair the running user may not make falls back to this).
// Nothing is put in place before every error the filesystem can report for
// it is in: the writes, the bits read back, and what only a close reports
// (the last two where the filesystem may do either, on_plain_filesystem).
// Any failure leaves what was there and removes the temporary file; its
// message names the call that failed.
inline void write_file(target_tree &tree, int parent, const char *name, const content &expected,
                       found there, const entry_place &target,
                       const walk_options &how = walk_options()) {
    check_size_limit(tree, expected, target);
    // Had before the file is made: from there to its removal below nothing
    // throws, so running out of memory leaves no temporary behind.
    unsigned char *buffer = buffer_of(tree);
    // Where the filesystem keeps the bits asked and tells of no failure at
    // close, neither is asked again.
    const bool plain = on_plain_filesystem(tree, parent);
    temporary_file temporary;
    if (!create_temporary(parent, unit_temporary_prefix, O_WRONLY, temporary, expected.permissions))
        fail_call("cannot create a temporary file in the file's directory", "openat", text_of(target), errno);
    const char *failure = nullptr, *call = nullptr;
    mode_t got = expected.permissions;
    int error = 0;
    errno = 0;  // a write that returns 0 sets none
    bytes_seen written(expected);
    if (!fill(temporary.file.get(), expected, buffer, written)) {
        failure = "cannot write the file";
        call = "write";
    } else if (!written.as_recorded(expected)) {
        failure = "cannot write the file: the unit's stored bytes for it are not those it was generated "
                  "with (was its data file changed since?)";
        error = EIO;
    } else if (!has_bits_already(temporary, expected.permissions) &&
               (error = set_permissions_exactly(temporary.file.get(), expected.permissions, got, &call,
                                                plain)) != 0) {
        failure = "cannot set the file's permission bits";
    } else if (expected.timed && (error = set_time_of(temporary.file.get(), expected)) != 0) {
        failure = "cannot set the file's modification time";
        call = "futimens";
    } else if (how.flushes && flush_to_disk(temporary.file.get()) != 0) {
        failure = "cannot flush the file to the disk";
        call = "fsync";
    } else if (!plain && (error = collect_late_errors(temporary, &call)) != 0)
        failure = late_failure(call);
    else if (there == found::other_content && keeps_backups(how) &&
             (error = keep_backup(tree.way, parent, name, how.backup_suffix, unit_temporary_prefix, call)) != 0)
        failure = "cannot keep a backup of the file";
    else if ((error = put_in_place(tree.way, parent, unit_temporary_prefix, temporary, name,
                                   there == found::missing, &call)) != 0)
        failure = there == found::link ? "cannot replace the symbolic link with the file"
                                       : "cannot put the new file in place";
    if (failure && error == 0) error = errno == 0 ? EIO : errno;
    // A named temporary left by a failure goes while it is still held; the
    // close was asked through a duplicate (or the filesystem tells nothing at
    // close), so this one has nothing more to tell.
    if (temporary.name[0]) ::unlinkat(parent, temporary.name, 0);
    temporary.file.reset();
    if (got != expected.permissions) fail_bits_refused(target, expected.permissions, got);
    if (failure && call) fail_call(failure, call, text_of(target), error);
    if (failure) fail(failure, target, error);
}

// Carries out the decision for the file at the parts' last component. Bits
// repaired on the file itself where the decision allows it, and where the
// running user may not (another user's file in a directory where it may
// still be replaced) or the system keeps other bits, the file is written
// anew instead, as other content would be. A durable walk flushes a file
// whose bits alone were set, and notes the directories that got names for
// flushing at its end.
inline void apply(target_tree &tree, const std::string &parts, const content &expected,
                  decision &chosen, const walk_options &how = walk_options()) {
    const std::size_t name = last_part(parts);
    const entry_place target{tree.root, parts, parts.size()};
    if (!chosen.rewrite && repaired_in_place(chosen.file.get(), expected.permissions) &&
        (!expected.timed || set_time_of(chosen.file.get(), expected) == 0)) {
        if (how.flushes && flush_to_disk(chosen.file.get()) != 0)
            fail_call("cannot flush the file to the disk", "fsync", text_of(target), errno);
        return;
    }
    if (chosen.parent < 0) {
        chosen.parent = enter(tree, parts, name, true);
        if (how.flushes) note_made_directories(*how.flushes, tree);
    }
    // A directory the running user may write but not list keeps its stale
    // temporaries: they cost room, and the file is written all the same.
    if (first_write_in(tree, name)) (void)remove_stale_temporaries(chosen.parent);
    write_file(tree, chosen.parent, parts.c_str() + name, expected, chosen.what, target, how);
    if (how.flushes) note_touched(*how.flushes, parts, name);
}

}  // namespace
}  // namespace quennate_runtime

#endif
