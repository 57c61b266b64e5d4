// Base64 decoding by the per-character rule, whole or piece by piece, with
// the fastest kernel the machine has for the clean runs in between.
#ifndef QUENNATE_RUNTIME_BASE64_DECODE_HPP
#define QUENNATE_RUNTIME_BASE64_DECODE_HPP

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint32_t

#include "base64_groups.hpp"
#include "base64_vector.hpp"

namespace quennate_runtime {
namespace {

// Where a decoding stands between two pieces of one text, so that a text
// can be decoded piece by piece into a buffer that is reused.
struct base64_decode_state {
    std::uint32_t accumulator;
    int bits;
    bool ended;         // an "=" was seen: the rest of the text is ignored
    std::size_t count;  // bytes decoded so far, over all pieces
};

base64_decode_state base64_decode_begin() { return base64_decode_state{0, -8, false, 0}; }

// Decodes the next piece of a text to out and returns how many bytes it gave
// (at most 3 for every 4 characters of the piece, rounded up).
// Characters outside the alphabet are skipped and the first "=" ends the text.
// Whole clean four-character groups that start on a byte boundary take a fast
// path (the kernel); everything else goes through the exact per-character
// rule, so the result is the same as decoding one character at a time.
std::size_t base64_decode_continue(base64_decode_state &state, const char *text,
                                   std::size_t text_length, unsigned char *out,
                                   base64_groups_kernel kernel = base64_chosen_kernel()) {
    if (state.ended) return 0;
    const unsigned char *index = base64_alphabet_index.index;
    std::size_t count = 0;
    std::uint32_t accumulator = state.accumulator;
    int bits = state.bits;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < text_length) {
        if (bits == -8) {
            i = kernel(in, i, text_length, out, count);
            if (i == text_length) break;
        }
        char ch = text[i++];
        if (ch == '=') {
            state.ended = true;
            break;
        }
        unsigned value = index[static_cast<unsigned char>(ch)];
        if (value == 64) continue;
        accumulator = accumulator * 64 + value;
        bits += 6;
        if (bits >= 0) {
            out[count++] = static_cast<unsigned char>(accumulator >> bits);
            bits -= 8;
        }
    }
    state.accumulator = accumulator;
    state.bits = bits;
    state.count += count;
    return count;
}

// The whole text at once; out must hold text_length * 3 / 4 bytes. Units
// decode piece by piece instead, so it serves programs and tests.
[[maybe_unused]] void base64_decode(const char *text, std::size_t text_length, unsigned char *out,
                          std::size_t *out_length) {
    base64_decode_state state = base64_decode_begin();
    base64_decode_continue(state, text, text_length, out);
    *out_length = state.count;
}

}  // namespace
}  // namespace quennate_runtime

#endif
