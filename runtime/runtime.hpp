// The runtime every recreation unit carries, as the list of its parts in the
// order they build on each other. The build pastes each part once, at its
// first include, into the one text the generator puts in every unit, so a
// unit stays a single self-contained source with its own private copy.
// Everything has internal linkage (two units linked into one program each
// keep their own copy) and compiles warning-free from C++17 on under g++ and
// clang++. Every unit compiles all of it, so compile time is a cost of its
// own: a function marked [[gnu::noinline]] is one g++ would otherwise copy
// into its callers and optimize again there (cold: an error path), which kept
// the count of g++'s instructions for an empty unit where it was before the
// checks around writing and repairing grew.
//
// The parts, each building only on those above it:
//
//   fnv1a           the content hash
//   posix_file      descriptor, opens above 0-2, whole reads and writes,
//                   bits set and read back, the error raised
//   entry_table     the unit's records, a column per field
//   path_index      lookups by path through the sorted by_path column
//   base64_groups   the alphabet's tables, the portable group loop
//   base64_vector   AVX2 / NEON blocks and the choice of kernel
//   base64_decode   the per-character rule, whole or piece by piece
//   content         what a file must hold, read a piece at a time
//   entry_bytes     bytes in memory: decoded in place, or once and kept
//   report          the "[quennate] ..." lines, one write each
//   temporary_file  unnamed or named temporaries, their late errors, linked
//                   or renamed in place; named ones held under a lock, stale
//                   ones removed
//   target_tree     dir and the chain of directories below it, the deepest
//                   kept open
//   compare         does a file hold the content
//   repair_in_place whether bits may be changed on the file itself; doing it
//   decide          what stands where an entry goes, what must happen
//   durable         what a durable walk flushes: new files, changed directories
//   changes         the walk's options; each change as a line, as data, or both
//   backup          a replaced file's old inode kept under a second name
//   replace_file    the decision applied: a new file, or its bits
//   mount_identity  which directory a descriptor holds, on which mount
//   remove_extra    what stands below dir that the unit does not hold
//   restore         recreate / verify / list / read, and the in-memory form
//
// A raw unit carries runtime_raw.hpp instead: these parts less the three
// base64 ones, then raw_table (the stored bytes and the columns into them).
//
// One entry, from record to bytes on disk: restore_entries takes row i of
// the table as a content (text, exact size, bits); decide_file opens the
// entry's directories below dir without following links (target_tree),
// looks at what stands at its name and compares the bytes (compare, decoding
// the text a piece at a time); apply writes a temporary file in that
// directory from the decoded pieces, sets its bits and reads them back,
// collects what the filesystem reports at close, and only then links or
// renames it over the name (replace_file, temporary_file), or repairs the
// bits alone where only the running user can change the directory's names
// (repair_in_place); report prints the line. Verification stops after the
// decision.
//
// The forms with options take the same road: one walk_options value goes
// from restore_entries down to the decision (keep_existing), the writing
// (backup_suffix, durable) and the report (print, the change as data); with
// remove_extra, remove_extra goes through the directories the entries lead
// through once they are done, and a durable walk then flushes the
// directories it changed. find_file and read_file find the row through
// path_index and decode with entry_bytes.
//
// The walk and its opt-in paths (removing extras, flushes, backups, the
// forms with options) are marked [[gnu::cold]]: every unit carries them, a
// program runs them once or twice, and their time goes to system calls;
// compiled for size they cost each unit's compile far less. The decoder,
// which the bytes pass through, is reached from read_file too and stays
// compiled for speed.
#ifndef QUENNATE_RUNTIME_INCLUDED
#define QUENNATE_RUNTIME_INCLUDED

#include "fnv1a.hpp"
#include "posix_file.hpp"
#include "entry_table.hpp"
#include "path_index.hpp"
#include "base64_groups.hpp"
#include "base64_vector.hpp"
#include "base64_decode.hpp"
#include "content.hpp"
#include "entry_bytes.hpp"
#include "report.hpp"
#include "temporary_file.hpp"
#include "target_tree.hpp"
#include "compare.hpp"
#include "repair_in_place.hpp"
#include "decide.hpp"
#include "durable.hpp"
#include "changes.hpp"
#include "backup.hpp"
#include "replace_file.hpp"
#include "mount_identity.hpp"
#include "remove_extra.hpp"
#include "restore.hpp"

#endif
