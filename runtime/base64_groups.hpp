// The base64 alphabet as lookup tables, and the portable loop that decodes
// whole clean groups of four characters with them.
#ifndef QUENNATE_RUNTIME_BASE64_GROUPS_HPP
#define QUENNATE_RUNTIME_BASE64_GROUPS_HPP

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint32_t

namespace quennate_runtime {
namespace {

// Index of each character in the base64 alphabet; 64 marks "not in it".
struct base64_table {
    unsigned char index[256];
    constexpr base64_table() : index() {
        const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int c = 0; c < 256; ++c) index[c] = 64;
        for (int i = 0; i < 64; ++i) index[static_cast<unsigned char>(alphabet[i])] =
            static_cast<unsigned char>(i);
    }
};

constexpr base64_table base64_alphabet_index{};

// Each character's value already shifted to its place in a group of four,
// and a high bit for characters outside the alphabet, so that one OR of four
// lookups both assembles a group and tells whether it is clean.
struct base64_group_tables {
    std::uint32_t shifted[4][256];
    constexpr base64_group_tables() : shifted() {
        for (int position = 0; position < 4; ++position)
            for (int c = 0; c < 256; ++c) {
                unsigned value = base64_alphabet_index.index[c];
                shifted[position][c] = value == 64 ? 0x80000000u
                                                   : value << (18 - 6 * position);
            }
    }
};

constexpr base64_group_tables base64_groups{};

// A tight loop over whole clean groups from text[i], left at the first group
// that is not clean; returns where it stopped and adds to count.
std::size_t base64_decode_clean_groups(const unsigned char *in, std::size_t i,
                                       std::size_t text_length, unsigned char *out,
                                       std::size_t &count) {
    const std::uint32_t(*shifted)[256] = base64_groups.shifted;
    while (text_length - i >= 4) {
        std::uint32_t group = shifted[0][in[i]] | shifted[1][in[i + 1]] |
                              shifted[2][in[i + 2]] | shifted[3][in[i + 3]];
        if (group & 0x80000000u) break;
        out[count] = static_cast<unsigned char>(group >> 16);
        out[count + 1] = static_cast<unsigned char>(group >> 8);
        out[count + 2] = static_cast<unsigned char>(group);
        count += 3;
        i += 4;
    }
    return i;
}

// A way to decode whole clean groups: the signature of
// base64_decode_clean_groups, which every kernel ends with.
using base64_groups_kernel = std::size_t (*)(const unsigned char *, std::size_t, std::size_t,
                                             unsigned char *, std::size_t &);

}  // namespace
}  // namespace quennate_runtime

#endif
