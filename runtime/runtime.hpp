// The runtime every recreation unit carries, as the list of its parts in the
// order they build on each other. The build pastes each part once, at its
// first include, into the one text the generator puts in every unit, so a
// unit stays a single self-contained source with its own private copy.
// Everything has internal linkage (two units linked into one program each
// keep their own copy) and compiles warning-free from C++17 on under g++ and
// clang++.
//
// The parts, each building only on those above it:
//
//   fnv1a           the content hash
//   posix_file      descriptor, whole reads and writes, the error raised
//   entry_table     the unit's records, a column per field
//   base64_groups   the alphabet's tables, the portable group loop
//   base64_vector   AVX2 / NEON blocks and the choice of kernel
//   base64_decode   the per-character rule, whole or piece by piece
//   content         what a file must hold, read a piece at a time
//   report          the "[quennate] ..." lines
//   temporary_file  unnamed or named temporaries, linked or renamed in place
//   target_tree     dir and the chain of opened directories below it
//   compare         does a file hold the content
//   decide          what stands where an entry goes, what must happen
//   replace_file    the decision applied: a new file, or its bits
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
// directory from the decoded pieces, sets its bits and links or renames it
// over the name (replace_file, temporary_file), or repairs the bits alone;
// report prints the line. Verification stops after the decision.
#ifndef QUENNATE_RUNTIME_INCLUDED
#define QUENNATE_RUNTIME_INCLUDED

#include "fnv1a.hpp"
#include "posix_file.hpp"
#include "entry_table.hpp"
#include "base64_groups.hpp"
#include "base64_vector.hpp"
#include "base64_decode.hpp"
#include "content.hpp"
#include "report.hpp"
#include "temporary_file.hpp"
#include "target_tree.hpp"
#include "compare.hpp"
#include "decide.hpp"
#include "replace_file.hpp"
#include "restore.hpp"

#endif
