// The runtime of recreation units, as the list of its parts in the order
// they build on each other. The build pastes each part once, at its first
// include, into one text, which the generator embeds; it writes that text
// two ways, switched by one thing alone, the opener "namespace {" that
// follows every "namespace quennate_runtime {":
//
//   - into a unit made on its own (quennate -s), as it stands: the unit
//     carries a private copy with internal linkage, so two units linked into
//     one program each keep their own;
//   - as the program's one runtime source (quennate --write-runtime), with
//     that opener made "inline namespace v_<digest of this text>" (hidden
//     where the object format has visibility): external linkage, compiled
//     once, and kept apart from another quennate version's runtime in the
//     same program. A unit made with --shared-runtime then pastes only
//     unit_api.hpp (with the same opener) and calls it.
//
// Both forms of unit (base64 texts, or raw bytes beside the unit) hand the
// runtime the one stored_table; the runtime tells them apart per table at
// run time, by which columns are set. Everything compiles warning-free from
// C++17 on under g++ and clang++.
//
// The parts, each building only on those above it:
//
//   stored_table    the unit's records, a column per field, either form
//   unit_types      the unit API's types, which every unit's header names
//   unit_api        the operations a unit calls, declared in plain types
//                   and those
//   platform        what differs between systems: Linux's extras or the
//                   portable POSIX calls, Windows, the kept pointers' atomics
//   fnv1a           the content hash
//   check_hash      the hash the bytes written are held to
//   base64_groups   the alphabet's tables, the portable group loop
//   base64_vector   AVX2 / NEON blocks and the choice of kernel
//   base64_decode   the per-character rule, whole or piece by piece
//   content         what a file must hold, read a piece at a time; a row of
//                   the table as one
//   path_index      lookups by path through the sorted by_path column
//   entry_bytes     bytes in memory: as stored, decoded in place, or decoded
//                   once and kept
//   link_lookup     an archive unit's in-memory reads through its links
//   quoted_name     a name as the restore lines show it
//
// On Windows, windows_walk, the walk and the unit API on Win32 calls,
// follows; elsewhere the POSIX parts do:
//
//   errors          the error raised and its wording: the call that failed,
//                   or why; what stands in the way
//   posix_file      descriptor, opens above 0-2, whole reads and writes,
//                   bits set and read back
//   report          the "[quennate] ..." lines, each written whole
//   temporary_file  unnamed or named temporaries, their late errors, linked
//                   or renamed in place; named ones held under a lock, stale
//                   ones removed
//   relative_path   an entry's path as its components below dir, joined
//                   again and named in an error (entry_place)
//   target_tree     dir and the chain of directories below it, the deepest
//                   kept open; the walk's scratch state
//   times           an archive unit's times: set, and compared at what the
//                   filesystem keeps
//   compare         does a file hold the content
//   repair_in_place whether bits may be changed on the file itself; doing it
//   decide          what stands where an entry goes, what must happen
//   durable         what a durable walk flushes: new files, changed directories
//   walk_options    what a walk is asked for besides the plain restore
//   changes         each change as a line, as data, or both
//   backup          a replaced file's old inode kept under a second name
//   replace_file    the decision applied: a new file, or its bits
//   mount_identity  which directory a descriptor holds, on which mount
//   remove_extra    what stands below dir that the unit does not hold
//   links           an archive unit's symbolic links, made and renamed over
//   directory_modes an archive unit's directories: bits and times, deepest
//                   first
//   hard_links      an archive unit's hard links, linked to the first name
//   archive_entries the rows only archive units have, each to its part
//   restore         the one walk, unit_api's operations over it, and the
//                   restore of bytes already in memory
//
// On every system, after the walk:
//
//   in_memory       the files listed, read or found, touching no disk
//   unit_error      the error the forms with options raise, with the changes
//   unit_results    the walk's records as the API's list of changes
//
// One entry, from record to bytes on disk: restore_walk takes row i of the
// table as a content (bytes or text, exact size, bits); decide_file opens
// the entry's directories below dir without following links (target_tree),
// looks at what stands at its name and compares the bytes (compare, decoding
// a text a piece at a time); apply writes a temporary file in that
// directory from the pieces (an unnamed one made with its bits), makes sure
// of its bits (read back, set where they differ), collects
// what the filesystem reports at close, and only then links or renames it
// over the name (replace_file, temporary_file), or repairs the bits alone
// where only the running user can change the directory's names
// (repair_in_place); report prints the line. Verification stops after the
// decision.
//
// walk, the form with options, takes the same road: one walk_options value
// goes from restore_walk down to the decision (keep_existing), the writing
// (backup_suffix, durable) and the report (print, the change as data); with
// remove_extra, remove_extra goes through the directories the entries lead
// through once they are done, and a durable walk then flushes the
// directories it changed. find and read find the row through path_index
// and take the bytes with entry_bytes.
//
// Compiled once per program, the runtime is compiled for speed: functions
// are marked cold only where they raise an error or run once per entry kept.
#ifndef QUENNATE_RUNTIME_INCLUDED
#define QUENNATE_RUNTIME_INCLUDED

#include "stored_table.hpp"
#include "unit_types.hpp"
#include "unit_api.hpp"
#include "platform.hpp"
#include "fnv1a.hpp"
#include "check_hash.hpp"
#include "base64_groups.hpp"
#include "base64_vector.hpp"
#include "base64_decode.hpp"
#include "content.hpp"
#include "path_index.hpp"
#include "entry_bytes.hpp"
#include "link_lookup.hpp"
#include "quoted_name.hpp"
#ifdef QUENNATE_RUNTIME_WINDOWS
#include "windows_walk.hpp"
#else
#include "errors.hpp"
#include "posix_file.hpp"
#include "report.hpp"
#include "temporary_file.hpp"
#include "relative_path.hpp"
#include "target_tree.hpp"
#include "times.hpp"
#include "compare.hpp"
#include "repair_in_place.hpp"
#include "decide.hpp"
#include "durable.hpp"
#include "walk_options.hpp"
#include "changes.hpp"
#include "backup.hpp"
#include "replace_file.hpp"
#include "mount_identity.hpp"
#include "remove_extra.hpp"
#include "links.hpp"
#include "directory_modes.hpp"
#include "hard_links.hpp"
#include "archive_entries.hpp"
#include "restore.hpp"
#endif
#include "in_memory.hpp"
#include "unit_error.hpp"
#include "unit_results.hpp"

#endif
