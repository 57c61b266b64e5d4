// An entry's bytes in memory: decoded straight into the caller's room
// (read_file), or decoded once and kept for the program's lifetime
// (find_file), without ever a second copy.
#ifndef QUENNATE_RUNTIME_ENTRY_BYTES_HPP
#define QUENNATE_RUNTIME_ENTRY_BYTES_HPP

#include <cstddef>  // std::size_t
#include <cstring>  // memcpy

#include <pthread.h>  // the lock taken only while an entry is decoded for keeps

#include "content.hpp"
#include "path_index.hpp"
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

// One lock for every table the runtime serves, held only while an entry is decoded for keeps: a second
// thread asking for the same entry waits for the first one's bytes instead
// of decoding them again, and everyone else reads the kept pointer without
// any lock.
inline pthread_mutex_t &keeping_lock() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"  // the initializer's null pointers
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
#pragma GCC diagnostic pop
    return lock;
}

struct held_lock {
    pthread_mutex_t &lock;
    explicit held_lock(pthread_mutex_t &taken) : lock(taken) { pthread_mutex_lock(&lock); }
    ~held_lock() { pthread_mutex_unlock(&lock); }
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;
};

// The kept block of row, decoded now if no thread has yet: once per entry,
// hence cold.
[[gnu::cold]] inline const unsigned char *decode_kept(const stored_table &table, std::size_t row) {
    held_lock held(keeping_lock());
    const unsigned char *block = __atomic_load_n(&table.kept[row], __ATOMIC_RELAXED);
    if (block) return block;
    content expected = content_of(table, row);
    unsigned char *made = new unsigned char[kept_header + expected.size];
    std::size_t size = decode_into(expected, made + kept_header);
    std::memcpy(made, &size, kept_header);
    __atomic_store_n(&table.kept[row], made, __ATOMIC_RELEASE);
    return made;
}

// The kept block of row: the kept pointer, read without a lock once set.
inline const unsigned char *kept_block(const stored_table &table, std::size_t row) {
    const unsigned char *block = __atomic_load_n(&table.kept[row], __ATOMIC_ACQUIRE);
    return block ? block : decode_kept(table, row);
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
