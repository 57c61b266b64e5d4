// What a file must hold: its bytes, kept as base64 text (decoded a piece at
// a time only when compared or written) or given as they are, and its bits;
// and what a row of the stored table is.
#ifndef QUENNATE_RUNTIME_CONTENT_HPP
#define QUENNATE_RUNTIME_CONTENT_HPP

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t

#include "base64_decode.hpp"
#include "check_hash.hpp"
#include "fnv1a.hpp"
#include "platform.hpp"  // mode_t
#include "stored_table.hpp"

namespace quennate_runtime {
namespace {

struct content {
    const char *const *text;     // base64 in runs (stored_table's); unused when bytes are given
    std::size_t text_length;
    const unsigned char *bytes;  // the bytes themselves, or null: decode text
    std::size_t size;            // exact
    mode_t permissions;
    // The FNV-1a the generator recorded for the bytes, and their check hash
    // where the table records one. Content is compared byte by byte (no
    // crafted file with the same hash passes); the check hash (else the
    // FNV-1a) holds the bytes that are written, or read_file hands over, to
    // the recorded ones: a raw unit's data file changed after generating
    // gives an error, never other bytes. Not recorded for bytes a caller
    // gives.
    std::uint64_t hash;
    bool hash_recorded;
    std::uint64_t check = 0;
    bool check_recorded = false;
    // An archive unit's modification time, set before the file is put in
    // place and compared at what the filesystem keeps.
    bool timed = false;
    long long seconds = 0;
    long nanoseconds = 0;
};

inline bool is_directory_entry(const stored_table &table, std::size_t i) {
    return (table.mode[i] & 0170000u) == 0040000u;
}

inline bool is_link_entry(const stored_table &table, std::size_t i) {
    return (table.mode[i] & 0170000u) == 0120000u;
}

// The row whose bytes entry i has: an archive unit stores identical
// contents once.
inline std::size_t bytes_row(const stored_table &table, std::size_t i) {
    return table.content_row ? static_cast<std::size_t>(table.content_row[i]) : i;
}

inline const char *path_of(const stored_table &table, std::size_t i) {
    unsigned long long at = table.path_at[i];
    return table.paths[at >> path_run_shift] + (at & ((1u << path_run_shift) - 1));
}

// Row i's bytes as stored, or its text, with the hash they were recorded
// with.
inline content content_of(const stored_table &table, std::size_t i) {
    mode_t permissions = static_cast<mode_t>(table.mode[i]);
    permissions &= 07777u;
    std::size_t size = static_cast<std::size_t>(table.size[i]);
    content row{nullptr, 0, nullptr, size, permissions, table.hash[i], true};
    if (table.check) {
        row.check = table.check[i];
        row.check_recorded = true;
    }
    if (table.bytes) {
        row.bytes = table.bytes + table.at[i];
    } else {
        std::size_t from = bytes_row(table, i);
        row.text = table.texts + table.text_at[from];
        row.text_length = static_cast<std::size_t>(table.text_length[from]);
    }
    if (table.mtime) {
        row.timed = true;
        row.seconds = table.mtime[i];
        row.nanoseconds = static_cast<long>(table.mtime_ns[i]);
    }
    return row;
}

// The table with its stored bytes and texts hidden from the optimizer, for
// a unit that carries the runtime beside its table: folding loads from the
// embedded texts cost g++ -O2 seconds per 16 MiB of text. The rest stays in
// view.
inline stored_table opaque(const stored_table &table) {
    stored_table seen = table;
    const char *const *volatile texts = table.texts;
    const unsigned char *volatile bytes = table.bytes;
    seen.texts = texts;
    seen.bytes = bytes;
    return seen;
}

// Bytes counted and hashed as they go by, to be held to their content's
// record: by its check hash, which keeps up with writing, or by its FNV-1a
// where its table records no check hash. Nothing is hashed where nothing
// is recorded.
struct bytes_seen {
    enum class by { nothing, check, fnv1a };
    const by way;
    check_hash_state check;
    std::uint64_t hash = fnv1a_64_offset_basis;
    std::size_t count = 0;
    explicit bytes_seen(const content &expected)
        : way(expected.check_recorded ? by::check : expected.hash_recorded ? by::fnv1a : by::nothing) {}
    void add(const unsigned char *piece, std::size_t length) {
        if (way == by::check) check_hash_continue(check, piece, length);
        else if (way == by::fnv1a) hash = fnv1a_64_continue(hash, piece, length);
        count += length;
    }
    // Whether they are the bytes the record says, in number and hash.
    bool as_recorded(const content &expected) const {
        if (way == by::nothing) return true;
        if (count != expected.size) return false;
        return way == by::check ? check_hash_finish(check) == expected.check : hash == expected.hash;
    }
};

// Pieces for comparing: the decoding of 128 KiB of text, small enough that
// the piece and the file's bytes it is compared with stay in the cache
// between reading and comparing.
constexpr std::size_t compare_piece_bytes = std::size_t(3) << 15;
// Pieces for writing: the decoding of 1 MiB of text, fewer writes.
constexpr std::size_t write_piece_bytes = std::size_t(3) << 18;

// Goes through a content's bytes a piece at a time.
struct content_reader {
    const content &from;
    const std::size_t piece_bytes;  // a multiple of 3, so pieces of text are whole groups
    base64_decode_state state = base64_decode_begin();
    std::size_t done = 0;  // characters, or bytes when they are given
    content_reader(const content &c, std::size_t piece) : from(c), piece_bytes(piece) {}

    // The next piece, at most piece_bytes long, decoded into room (which
    // holds piece_bytes) or pointing into the given bytes; 0 at the end.
    std::size_t next(unsigned char *room, const unsigned char *&piece) {
        if (from.bytes) {
            std::size_t left = from.size - done;
            std::size_t part = left < piece_bytes ? left : piece_bytes;
            piece = from.bytes + done;
            done += part;
            return part;
        }
        // A piece's characters may span runs: each run's part is decoded
        // where it lies, straight after the last.
        piece = room;
        const std::size_t characters = piece_bytes / 3 * 4;
        const std::size_t run_characters = static_cast<std::size_t>(text_run_characters);
        std::size_t taken = 0, got = 0;
        while (done < from.text_length && !state.ended) {
            std::size_t run = done / run_characters, in_run = done % run_characters;
            std::size_t part = from.text_length - done;
            if (part > run_characters - in_run) part = run_characters - in_run;
            if (part > characters - taken) part = characters - taken;
            got += base64_decode_continue(state, from.text[run] + in_run, part, room + got);
            done += part;
            taken += part;
            if (taken == characters) {
                if (got > 0) return got;
                taken = 0;
            }
        }
        return got;
    }
};

}  // namespace
}  // namespace quennate_runtime

#endif
