// Long runs of clean base64 decoded a block at a time where the machine has
// vectors, and the choice of the fastest kernel this machine runs.
#ifndef QUENNATE_RUNTIME_BASE64_VECTOR_HPP
#define QUENNATE_RUNTIME_BASE64_VECTOR_HPP

#include <cstddef>  // std::size_t

#include "base64_groups.hpp"

#if defined(__arm__) && defined(__linux__) && !defined(__ARM_NEON) && !defined(__clang__)
#include <sys/auxv.h>  // getauxval: whether the CPU has NEON
#endif

namespace quennate_runtime {
namespace {

// Where the machine has vectors, long runs of clean characters are decoded a
// block at a time before the group loop: on x86 (64- and 32-bit) with AVX2
// and on 32-bit ARM with NEON, both asked at run time, since units are built
// for the baseline; on AArch64, where NEON is always there. Written with the
// compilers' vector extensions and builtins, not the intrinsics headers,
// which alone would add more than half a second to every unit's compile.
#if defined(__x86_64__) || defined(__i386__)
#define QUENNATE_BASE64_X86 1
#elif defined(__arm__) && (defined(__ARM_NEON) || (defined(__linux__) && !defined(__clang__)))
// NEON without -mfpu=neon only where the compiler takes it per function
// (g++'s target("fpu=neon")) and the system says whether the CPU has it.
#define QUENNATE_BASE64_ARM32 1
#endif
#if (defined(QUENNATE_BASE64_X86) || defined(QUENNATE_BASE64_ARM32) || defined(__aarch64__)) && \
    defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUENNATE_BASE64_BLOCKS 1
#if defined(QUENNATE_BASE64_X86)
#define QUENNATE_BASE64_VECTOR __attribute__((target("avx2")))
#elif defined(QUENNATE_BASE64_ARM32) && !defined(__ARM_NEON)
#define QUENNATE_BASE64_VECTOR __attribute__((target("fpu=neon")))
#else
#define QUENNATE_BASE64_VECTOR
#endif

typedef unsigned char base64_u8x16 __attribute__((vector_size(16)));
typedef unsigned short base64_u16x8 __attribute__((vector_size(16)));
typedef unsigned int base64_u32x4 __attribute__((vector_size(16)));
typedef unsigned long long base64_u64x2 __attribute__((vector_size(16)));

// 16 characters' indices in the alphabet, with element-wise operations
// only; false when a character of the block is not in it. The five ranges
// are disjoint, so each character gets at most one offset. (A template, so
// that where a wider kernel is used it is never compiled.)
template <class Bytes>
[[maybe_unused]] QUENNATE_BASE64_VECTOR bool base64_block_indices(Bytes chars, Bytes &indices) {
    static_assert(sizeof(Bytes) == 16, "16 characters");
    Bytes upper = reinterpret_cast<Bytes>(chars - 'A' < 26);
    Bytes lower = reinterpret_cast<Bytes>(chars - 'a' < 26);
    Bytes digit = reinterpret_cast<Bytes>(chars - '0' < 10);
    Bytes plus = reinterpret_cast<Bytes>(chars == '+');
    Bytes slash = reinterpret_cast<Bytes>(chars == '/');
    Bytes offset = (upper & static_cast<unsigned char>(-'A')) |
                   (lower & static_cast<unsigned char>(26 - 'a')) |
                   (digit & static_cast<unsigned char>(52 - '0')) |
                   (plus & static_cast<unsigned char>(62 - '+')) |
                   (slash & static_cast<unsigned char>(63 - '/'));
    indices = chars + offset;
    base64_u64x2 found = reinterpret_cast<base64_u64x2>(upper | lower | digit | plus | slash);
    return (found[0] & found[1]) == ~0ull;
}

// 16 characters' indices to their 12 bytes at out. Each 32-bit lane holds
// a, b, c, d (a in the low byte); joined, its 24 bits have the first byte
// highest.
template <class Bytes>
[[maybe_unused]] QUENNATE_BASE64_VECTOR void base64_store_block(Bytes indices, unsigned char *out) {
    static_assert(sizeof(Bytes) == 16, "16 characters");
    base64_u16x8 pairs = reinterpret_cast<base64_u16x8>(indices);
    pairs = ((pairs & 0x3f) << 6) | (pairs >> 8);
    base64_u32x4 groups = reinterpret_cast<base64_u32x4>(pairs);
    groups = ((groups & 0xfff) << 12) | (groups >> 16);
    Bytes v = reinterpret_cast<Bytes>(groups);
#ifdef __clang__
    Bytes bytes = __builtin_shufflevector(v, v, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 3, 7, 11, 15);
#else
    Bytes bytes = __builtin_shuffle(v, Bytes{2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 3, 7, 11, 15});
#endif
    __builtin_memcpy(out, &bytes, 12);
}

#if defined(QUENNATE_BASE64_X86)
typedef unsigned char base64_u8x32 __attribute__((vector_size(32)));
typedef char base64_i8x32 __attribute__((vector_size(32)));
typedef short base64_i16x16 __attribute__((vector_size(32)));
typedef int base64_i32x8 __attribute__((vector_size(32)));
typedef long long base64_i64x4 __attribute__((vector_size(32)));

// 32 characters' indices in the alphabet, from two table lookups by the low
// and the high half of each character; false when a character of the block
// is not in it. A character is in the alphabet exactly when the class bits
// of its low half and of its high half have none in common (high halves
// with no character of the alphabet, 0, 1 and 8 to 15, carry a bit every
// low half has).
QUENNATE_BASE64_VECTOR inline bool base64_block_indices(base64_u8x32 chars, base64_u8x32 &indices) {
    const base64_i8x32 classes_by_low = {
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
    const base64_i8x32 classes_by_high = {
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
    // Added to a character by its high half ("/" has one of its own).
    const base64_i8x32 offsets = {
        0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0};
    base64_i8x32 high = reinterpret_cast<base64_i8x32>((chars >> 4) & 0x0f);
    base64_i8x32 low = reinterpret_cast<base64_i8x32>(chars & 0x0f);
    base64_i8x32 clash = __builtin_ia32_pshufb256(classes_by_low, low) &
                         __builtin_ia32_pshufb256(classes_by_high, high);
    base64_i8x32 slash = reinterpret_cast<base64_i8x32>(chars == '/');
    indices = chars + reinterpret_cast<base64_u8x32>(__builtin_ia32_pshufb256(offsets, high + slash));
    base64_i64x4 clashes = reinterpret_cast<base64_i64x4>(clash);
    return __builtin_ia32_ptestz256(clashes, clashes) != 0;
}

// 32 characters' indices to their 24 bytes at out: multiply-adds join each
// 32-bit lane's four indices to 24 bits, the bytes are put in output order
// within each half, and the halves joined.
QUENNATE_BASE64_VECTOR inline void base64_store_block(base64_u8x32 indices, unsigned char *out) {
    const base64_i8x32 by_pair = {64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1,
                                  64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1};
    const base64_i16x16 by_quad = {4096, 1, 4096, 1, 4096, 1, 4096, 1,
                                   4096, 1, 4096, 1, 4096, 1, 4096, 1};
    const base64_i8x32 order = {2,  1,  0,  6,  5,  4,  10, 9,  8,  14, 13, 12, 3, 7, 11, 15,
                                2,  1,  0,  6,  5,  4,  10, 9,  8,  14, 13, 12, 3, 7, 11, 15};
    const base64_i32x8 halves = {0, 1, 2, 4, 5, 6, 3, 7};
    base64_i16x16 pairs =
        __builtin_ia32_pmaddubsw256(reinterpret_cast<base64_i8x32>(indices), by_pair);
    base64_i32x8 groups = __builtin_ia32_pmaddwd256(pairs, by_quad);
    base64_i8x32 bytes = __builtin_ia32_pshufb256(reinterpret_cast<base64_i8x32>(groups), order);
    base64_i32x8 joined = __builtin_ia32_permvarsi256(reinterpret_cast<base64_i32x8>(bytes), halves);
    // 16 bytes and then 8, where one copy of 24 would go through memory.
    __builtin_memcpy(out, &joined, 16);
    long long last = reinterpret_cast<base64_i64x4>(joined)[2];
    __builtin_memcpy(out + 16, &last, 8);
}
#endif

// Blocks of sizeof(Bytes) clean characters from text[i], left at the first
// block holding any other character; returns where it stopped and adds to
// count. Each block gives exactly the bytes the rule gives for it, and no
// store reaches past them.
template <class Bytes>
QUENNATE_BASE64_VECTOR std::size_t base64_decode_clean_blocks(const unsigned char *in, std::size_t i,
                                                              std::size_t text_length,
                                                              unsigned char *out, std::size_t &count) {
    unsigned char *to = out + count;  // a local end, which the stores cannot alias
    while (text_length - i >= sizeof(Bytes)) {
        Bytes chars;
        __builtin_memcpy(&chars, in + i, sizeof chars);
        Bytes indices;
        if (!base64_block_indices(chars, indices)) break;
        base64_store_block(indices, to);
        to += sizeof(Bytes) / 4 * 3;
        i += sizeof(Bytes);
    }
    count = static_cast<std::size_t>(to - out);
    return i;
}

#endif

#ifdef QUENNATE_BASE64_BLOCKS
#if defined(QUENNATE_BASE64_X86)
// Blocks of 32 characters, then the group loop for what is left.
QUENNATE_BASE64_VECTOR std::size_t base64_decode_clean_groups_avx2(
    const unsigned char *in, std::size_t i, std::size_t text_length, unsigned char *out,
    std::size_t &count) {
    i = base64_decode_clean_blocks<base64_u8x32>(in, i, text_length, out, count);
    return base64_decode_clean_groups(in, i, text_length, out, count);
}
#else
// Blocks of 16 characters, then the group loop for what is left.
QUENNATE_BASE64_VECTOR std::size_t base64_decode_clean_groups_neon(const unsigned char *in, std::size_t i,
                                                                   std::size_t text_length, unsigned char *out,
                                                                   std::size_t &count) {
    i = base64_decode_clean_blocks<base64_u8x16>(in, i, text_length, out, count);
    return base64_decode_clean_groups(in, i, text_length, out, count);
}
#endif
#endif
#undef QUENNATE_BASE64_VECTOR

#if defined(QUENNATE_BASE64_BLOCKS) && defined(QUENNATE_BASE64_X86) && !defined(__AVX2__)
#define QUENNATE_BASE64_ASK_CPU 1
// Whether the CPU (and the system) runs AVX2 code. The detection is run here
// too, for units called before the constructors that would run it.
bool base64_cpu_has_vectors() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#elif defined(QUENNATE_BASE64_BLOCKS) && defined(QUENNATE_BASE64_ARM32) && !defined(__ARM_NEON)
#define QUENNATE_BASE64_ASK_CPU 1
// Whether the CPU has NEON, as the kernel tells (HWCAP_NEON, which
// <asm/hwcap.h> names; the value is fixed in the system's interface).
bool base64_cpu_has_vectors() { return (::getauxval(AT_HWCAP) & (1ul << 12)) != 0; }
#endif

// The fastest kernel this machine runs; where it depends on the CPU, the
// CPU is asked once.
base64_groups_kernel base64_chosen_kernel() {
#if defined(QUENNATE_BASE64_ASK_CPU) && defined(QUENNATE_BASE64_X86)
    static const base64_groups_kernel chosen =
        base64_cpu_has_vectors() ? base64_decode_clean_groups_avx2 : base64_decode_clean_groups;
    return chosen;
#elif defined(QUENNATE_BASE64_ASK_CPU)
    static const base64_groups_kernel chosen =
        base64_cpu_has_vectors() ? base64_decode_clean_groups_neon : base64_decode_clean_groups;
    return chosen;
#elif defined(QUENNATE_BASE64_BLOCKS) && defined(QUENNATE_BASE64_X86)
    return base64_decode_clean_groups_avx2;
#elif defined(QUENNATE_BASE64_BLOCKS)
    return base64_decode_clean_groups_neon;
#else
    return base64_decode_clean_groups;
#endif
}

}  // namespace
}  // namespace quennate_runtime

#endif
