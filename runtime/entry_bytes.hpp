// An entry's bytes in memory: decoded straight into the caller's room
// (read_file), or decoded once and kept for the program's lifetime
// (find_file), without ever a second copy, and without a lock a fork()
// could leave held in the child.
#ifndef QUENNATE_RUNTIME_ENTRY_BYTES_HPP
#define QUENNATE_RUNTIME_ENTRY_BYTES_HPP

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uintptr_t: the once-state's mark
#include <cstring>  // memcpy

#include "content.hpp"
#include "path_index.hpp"
#include "platform.hpp"
#include "stored_table.hpp"

namespace quennate_runtime {
namespace {

// Decodes the content into out, which holds its size bytes, and returns how
// many it gave: never more than that size, fewer only for a text that holds
// fewer. Whole pieces are decoded where they go; only the last, shorter
// than a piece, passes through a small room.
inline std::size_t decode_into(const content &from, unsigned char *out) {
    if (from.size == 0) return 0;
    if (from.bytes) {
        std::memcpy(out, from.bytes, from.size);
        return from.size;
    }
    content_reader reader(from, compare_piece_bytes);
    unsigned char *room = nullptr;
    std::size_t done = 0;
    const unsigned char *piece = nullptr;
    for (;;) {
        std::size_t left = from.size - done;
        bool in_place = left >= compare_piece_bytes;
        if (!in_place && !room) room = new unsigned char[compare_piece_bytes];
        std::size_t got = reader.next(in_place ? out + done : room, piece);
        if (got == 0) break;
        if (got > left) got = left;
        if (!in_place) std::memcpy(out + done, piece, got);
        done += got;
        if (done == from.size) break;
    }
    delete[] room;
    return done;
}

// The row of the embedded file at path; table.count when no file has it
// (a recorded directory is not a file).
inline std::size_t file_row(const stored_table &table, const char *path, std::size_t length) {
    std::size_t row = row_of_path(table, path, length);
    return row < table.count && is_directory_entry(table, row) ? static_cast<std::size_t>(table.count) : row;
}

// Kept bytes are one block: the count of bytes the text gave, then the
// bytes, so that a short text never hands out bytes it did not give.
constexpr std::size_t kept_header = sizeof(std::size_t);

inline std::size_t kept_size(const unsigned char *block) {
    std::size_t size = 0;
    std::memcpy(&size, block, kept_header);
    return size;
}

// Each entry's kept pointer is its once-state, with no lock anywhere: null
// until first asked; then the mark of the process whose thread is decoding
// it (its pid, shifted, with the low bit set, which no block's address has);
// then the block. A thread that finds its own process's mark waits for the
// block. One that finds another process's mark is in a child forked while a
// thread of the parent was decoding: that thread does not exist here, so it
// takes the entry over and decodes it itself. A lock would stay held in such
// a child for ever.
inline const unsigned char *decoding_mark(unsigned long long decoder) {
    return reinterpret_cast<const unsigned char *>((static_cast<std::uintptr_t>(decoder) << 1) | 1u);
}

inline bool is_decoding_mark(const unsigned char *state) {
    return (reinterpret_cast<std::uintptr_t>(state) & 1u) != 0;
}

// Decodes row into a new block and publishes it; should allocating fail,
// the state is handed back as it was found (null), so that another ask
// tries again instead of waiting for ever.
inline const unsigned char *decode_and_publish(const stored_table &table, std::size_t row) {
    content expected = content_of(table, row);
    unsigned char *made = nullptr;
    std::size_t size = 0;
    try {
        made = new unsigned char[kept_header + expected.size];
        size = decode_into(expected, made + kept_header);
    } catch (...) {
        delete[] made;
        store_kept(table.kept[row], nullptr);
        throw;
    }
    std::memcpy(made, &size, kept_header);
    store_kept(table.kept[row], made);
    return made;
}

// The kept block of row, decoded now if no thread of this process has yet:
// once per entry, hence cold.
[[gnu::cold]] inline const unsigned char *decode_kept(const stored_table &table, std::size_t row) {
    const unsigned char *mine = decoding_mark(current_process());
    unsigned round = 0;
    for (;;) {
        const unsigned char *state = load_kept(table.kept[row]);
        if (state && !is_decoding_mark(state)) return state;
        if (state == mine) {
            wait_a_little(round);
            continue;
        }
        // Null, or the mark of a parent's thread that did not come along.
        if (exchange_kept(table.kept[row], state, mine))
            return decode_and_publish(table, row);
    }
}

// The kept block of row: the kept pointer, read with one load once set.
inline const unsigned char *kept_block(const stored_table &table, std::size_t row) {
    const unsigned char *block = load_kept(table.kept[row]);
    return block && !is_decoding_mark(block) ? block : decode_kept(table, row);
}

// The bytes of the file in row, valid for the program's lifetime: bytes
// stored as they are come back as stored, neither decoded nor copied; a
// text is decoded on the first ask and kept.
inline void bytes_of_row(const stored_table &table, std::size_t row, const char *&data, std::size_t &size) {
    if (table.bytes) {
        data = reinterpret_cast<const char *>(table.bytes + table.at[row]);
        size = static_cast<std::size_t>(table.size[row]);
        return;
    }
    const unsigned char *block = kept_block(table, bytes_row(table, row));
    data = reinterpret_cast<const char *>(block + kept_header);
    size = kept_size(block);
}

}  // namespace
}  // namespace quennate_runtime

#endif
