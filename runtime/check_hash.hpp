// The check hash: 64 bits of bytes given in pieces of any size, the same
// however they are cut and on every machine (words read as little-endian).
// Each entry records it beside its FNV-1a so that the bytes written can be
// held to their record at the speed of writing: four independent
// multiply-rotate chains over 32-byte blocks, eight bytes a step, where
// FNV-1a goes one byte at a time. Not for security; the generator names a
// unit's inline namespace with it too.
#ifndef QUENNATE_RUNTIME_CHECK_HASH_HPP
#define QUENNATE_RUNTIME_CHECK_HASH_HPP

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t

namespace quennate_runtime {
namespace {

constexpr std::uint64_t check_multiplier_a = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t check_multiplier_b = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t check_multiplier_c = 0x165667b19e3779f9ull;
constexpr std::size_t check_block_bytes = 32;

struct check_hash_state {
    std::uint64_t lanes[4] = {0x60ea27eeadc0b5d6ull, 0xc2b2ae3d27d4eb4full, 0ull, 0x61c8864680b583ebull};
    unsigned char pending[check_block_bytes] = {};  // the bytes of a block not yet whole
    std::size_t pending_size = 0;
    std::uint64_t total = 0;
};

inline std::uint64_t check_rotate_left(std::uint64_t value, unsigned by) {
    return (value << by) | (value >> (64 - by));
}

// Assembled byte by byte, which compilers turn into one load (and a swap on
// big-endian machines).
inline std::uint64_t check_little_endian_word(const unsigned char *bytes) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
    return word;
}

inline std::uint64_t check_step(std::uint64_t lane, std::uint64_t word) {
    return check_rotate_left(lane + word * check_multiplier_b, 31) * check_multiplier_a;
}

inline void check_hash_block(check_hash_state &state, const unsigned char *block) {
    for (int i = 0; i < 4; ++i)
        state.lanes[i] = check_step(state.lanes[i], check_little_endian_word(block + 8 * i));
}

// The state continued over more bytes.
inline void check_hash_continue(check_hash_state &state, const void *data, std::size_t length) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    state.total += length;
    if (state.pending_size > 0) {
        std::size_t take = check_block_bytes - state.pending_size;
        if (take > length) take = length;
        for (std::size_t i = 0; i < take; ++i) state.pending[state.pending_size + i] = bytes[i];
        state.pending_size += take;
        bytes += take;
        length -= take;
        if (state.pending_size < check_block_bytes) return;
        check_hash_block(state, state.pending);
        state.pending_size = 0;
    }
    for (; length >= check_block_bytes; bytes += check_block_bytes, length -= check_block_bytes)
        check_hash_block(state, bytes);
    for (std::size_t i = 0; i < length; ++i) state.pending[i] = bytes[i];
    state.pending_size = length;
}

// The hash of everything given: the lanes and the length folded together,
// then the tail's words and bytes, then mixed so every bit counts.
inline std::uint64_t check_hash_finish(const check_hash_state &state) {
    std::uint64_t h = state.total * check_multiplier_c;
    for (int i = 0; i < 4; ++i) h = (h ^ check_step(0, state.lanes[i])) * check_multiplier_a + check_multiplier_c;
    std::size_t i = 0;
    for (; i + 8 <= state.pending_size; i += 8)
        h = check_rotate_left(h ^ check_step(0, check_little_endian_word(state.pending + i)), 27) * check_multiplier_a;
    for (; i < state.pending_size; ++i)
        h = check_rotate_left(h ^ (state.pending[i] * check_multiplier_c), 11) * check_multiplier_a;
    h ^= h >> 33;
    h *= check_multiplier_b;
    h ^= h >> 29;
    h *= check_multiplier_c;
    return h ^ (h >> 32);
}

[[maybe_unused]] inline std::uint64_t check_hash(const void *data, std::size_t length) {
    check_hash_state state;
    check_hash_continue(state, data, length);
    return check_hash_finish(state);
}

}  // namespace
}  // namespace quennate_runtime

#endif
