// A unit's records, whichever way it stores its bytes: one column per field,
// entry i in row i of each. Plain numbers and texts only, so that a unit's
// data names them without including anything, and a position-independent
// build relocates nothing per entry but the base64 texts. Columns of plain
// literals and numbers are what compilers read cheapest.
#ifndef QUENNATE_RUNTIME_STORED_TABLE_HPP
#define QUENNATE_RUNTIME_STORED_TABLE_HPP

namespace quennate_runtime {
namespace {

// Every text is stored as runs of literals no compiler refuses: MSVC takes
// 16,380 bytes a literal and 65,535 once adjacent ones are joined, its NUL
// included, so a run is four pieces of 16,380 characters. A run of paths
// holds whole paths, at most run_bytes - 1 of them. (The generator reads
// the limits from here; the runtime needs only the run's length.)
[[maybe_unused]] constexpr unsigned long long text_piece_characters = 16380;
[[maybe_unused]] constexpr unsigned long long text_run_characters = 4 * text_piece_characters;
[[maybe_unused]] constexpr unsigned long long run_bytes = 65535;
// Where a path starts: its run, shifted by this, or'ed with its offset there.
[[maybe_unused]] constexpr unsigned path_run_shift = 16;

struct stored_table {
    unsigned long long count;
    const char *const *paths;           // runs of whole relative paths, each ended by a NUL
    const unsigned long long *path_at;  // entry i's: run path_at[i] >> path_run_shift, at the low bits
    const unsigned long long *size;     // the exact bytes of entry i
    const unsigned long long *hash;     // fnv1a_64 of those bytes
    const unsigned *mode;               // file type and permission bits, as st_mode holds them
    const unsigned long long *by_path;  // every row, in the byte order of the paths
    // Stored as they are (the raw form): one block, entry i's bytes from at[i].
    const unsigned char *bytes;         // null when the bytes are base64 texts
    const unsigned long long *at;
    // Stored as base64 texts: every text's runs of text_run_characters (its
    // last one shorter), row after row; a recorded directory's one run is
    // null. Entry i's text starts at run text_at[i]; its characters, and the
    // room decoding it whole takes (length * 3 / 4).
    const char *const *texts;
    const unsigned long long *text_at;
    const unsigned long long *text_length;
    const unsigned long long *buffer_size;
    // find's decoded texts, one per row, null until first asked for; the
    // unit's own, since nothing else may write to its table.
    const unsigned char **kept;
    // check_hash of entry i's bytes, held to them as they are written or
    // read, where FNV-1a (hash) would be many times slower than writing.
    // Null in a table that records none: then hash holds them.
    const unsigned long long *check = nullptr;
    // Archive units only (quennate --archive or its parts): what else the
    // table records, archive_ flags or'ed; a default unit's table names none
    // of these, so they keep their defaults. A link's row holds its target
    // text as its bytes, type 0120000 in mode.
    unsigned archive = 0;
    const long long *mtime = nullptr;              // entry i's modification time: seconds
    const unsigned *mtime_ns = nullptr;            // and nanoseconds
    const unsigned long long *link_of = nullptr;   // the first row of entry i's hard-link group, i when alone
    const unsigned long long *content_row = nullptr;  // base64: the row whose text holds entry i's bytes
};

// What an archive unit's table records besides files and empty directories.
[[maybe_unused]] constexpr unsigned archive_links = 1, archive_times = 2, archive_dir_modes = 4, archive_hard_links = 8;

}  // namespace
}  // namespace quennate_runtime

#endif
