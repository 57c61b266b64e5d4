// The runtime every recreation unit carries: the generator pastes this text
// into each unit, so it must stay self-contained, compile warning-free from
// C++17 on under g++ and clang++, and keep internal linkage (two units linked
// into one program each keep their own copy).
#ifndef QUENNATE_RUNTIME_INCLUDED
#define QUENNATE_RUNTIME_INCLUDED

// Each include is here for what the runtime uses of it; every unit compiles
// them, so nothing heavier than needed (no iostreams: lines go out by stdio).
#include <cerrno>        // errno values for the errors raised
#include <cstddef>       // std::size_t
#include <cstdint>       // std::uint64_t, std::uint32_t
#include <cstdio>        // the restore lines, written to stdout; snprintf
#include <cstring>       // memcmp for comparing content, memcpy, strlen
#include <filesystem>    // std::filesystem::filesystem_error, the errors units raise
#include <string>        // paths and names, read_file's content
#include <system_error>  // std::error_code carried by those errors
#include <vector>        // the list of embedded files

#include <fcntl.h>         // openat, O_TMPFILE, linkat's AT_ flags
#include <sys/resource.h>  // getrlimit: the file-size limit
#include <sys/stat.h>      // fstatat, mkdirat, fchmod
#include <time.h>          // clock_gettime, seeding temporary names
#include <unistd.h>        // read, write, close, unlinkat, renameat

namespace quennate_runtime {
namespace {

namespace fs = std::filesystem;

// One embedded file, as the generator lays it out in a unit's entry table.
// A recorded empty directory has no text: filedata_base64 is null and the
// numbers are 0.
struct _entry_ {
    const char *relative_path;
    const char *filedata_base64;  // null for a recorded directory
    std::size_t base64_length;
    std::size_t buffer_size;
    std::uint64_t hash;
    unsigned permissions;
};

std::uint64_t fnv1a_64_continue(std::uint64_t h, const void *data, std::size_t length) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

constexpr std::uint64_t fnv1a_64_offset_basis = 0xcbf29ce484222325ull;

std::uint64_t fnv1a_64(const void *data, std::size_t length) {
    return fnv1a_64_continue(fnv1a_64_offset_basis, data, length);
}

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

// Where a decoding stands between two pieces of one text, so that a text
// can be decoded piece by piece into a buffer that is reused.
struct base64_decode_state {
    std::uint32_t accumulator;
    int bits;
    bool ended;         // an "=" was seen: the rest of the text is ignored
    std::size_t count;  // bytes decoded so far, over all pieces
};

base64_decode_state base64_decode_begin() { return base64_decode_state{0, -8, false, 0}; }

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

// Where the machine has vectors, long runs of clean characters are decoded a
// block at a time before the group loop: on x86-64 with AVX2 (asked at run
// time, since units are built for the baseline) and on AArch64, where NEON
// is always there. Written with the compilers' vector extensions and
// builtins, not the intrinsics headers, which alone would add more than half
// a second to every unit's compile.
#if (defined(__x86_64__) || defined(__aarch64__)) && defined(__GNUC__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUENNATE_BASE64_BLOCKS 1
#if defined(__x86_64__)
#define QUENNATE_BASE64_VECTOR __attribute__((target("avx2")))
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

#if defined(__x86_64__)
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

#undef QUENNATE_BASE64_VECTOR
#endif

// A way to decode whole clean groups: the signature of
// base64_decode_clean_groups, which every kernel ends with.
using base64_groups_kernel = std::size_t (*)(const unsigned char *, std::size_t, std::size_t,
                                             unsigned char *, std::size_t &);

#ifdef QUENNATE_BASE64_BLOCKS
#if defined(__x86_64__)
// Blocks of 32 characters, then the group loop for what is left.
__attribute__((target("avx2"))) std::size_t base64_decode_clean_groups_avx2(
    const unsigned char *in, std::size_t i, std::size_t text_length, unsigned char *out,
    std::size_t &count) {
    i = base64_decode_clean_blocks<base64_u8x32>(in, i, text_length, out, count);
    return base64_decode_clean_groups(in, i, text_length, out, count);
}
#else
// Blocks of 16 characters, then the group loop for what is left.
std::size_t base64_decode_clean_groups_neon(const unsigned char *in, std::size_t i,
                                            std::size_t text_length, unsigned char *out,
                                            std::size_t &count) {
    i = base64_decode_clean_blocks<base64_u8x16>(in, i, text_length, out, count);
    return base64_decode_clean_groups(in, i, text_length, out, count);
}
#endif
#endif

#if defined(QUENNATE_BASE64_BLOCKS) && defined(__x86_64__) && !defined(__AVX2__)
// Whether the CPU (and the system) runs AVX2 code. The detection is run here
// too, for units called before the constructors that would run it.
bool base64_cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#endif

// The fastest kernel this machine runs; on x86-64 the CPU is asked once.
base64_groups_kernel base64_chosen_kernel() {
#if defined(QUENNATE_BASE64_BLOCKS) && defined(__x86_64__) && defined(__AVX2__)
    return base64_decode_clean_groups_avx2;
#elif defined(QUENNATE_BASE64_BLOCKS) && defined(__x86_64__)
    static const base64_groups_kernel chosen =
        base64_cpu_has_avx2() ? base64_decode_clean_groups_avx2 : base64_decode_clean_groups;
    return chosen;
#elif defined(QUENNATE_BASE64_BLOCKS)
    return base64_decode_clean_groups_neon;
#else
    return base64_decode_clean_groups;
#endif
}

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

// The whole text at once; out must hold text_length * 3 / 4 bytes.
[[maybe_unused]] void base64_decode(const char *text, std::size_t text_length, unsigned char *out,
                                    std::size_t *out_length) {
    base64_decode_state state = base64_decode_begin();
    base64_decode_continue(state, text, text_length, out);
    *out_length = state.count;
}

// ---------------------------------------------------------------------------
// Restore lines and errors.

// A restore line being put together; it goes to stdout, which std::cout
// shares unless the program turned that off, so the lines stay in order with
// the caller's own output.
struct _line_ {
    char text[256];
    std::size_t used = 0;
    void put(const char *piece, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (used == sizeof text) flush();
            text[used++] = piece[i];
        }
    }
    void flush() {
        std::fwrite(text, 1, used, stdout);
        used = 0;
    }
};

// One character of a name as the quoted form shows it, written to out;
// returns its length. A backslash goes before " and \, and control
// characters are escaped, so that a name can never break its line or forge
// another.
std::size_t _escaped_(char c, char (&out)[4]) {
    const char hex[] = "0123456789abcdef";
    unsigned char byte = static_cast<unsigned char>(c);
    const char *named = c == '\n' ? "n" : c == '\t' ? "t" : c == '\r' ? "r" : nullptr;
    out[0] = '\\';
    if (c == '"' || c == '\\') {
        out[1] = c;
        return 2;
    }
    if (named) {
        out[1] = *named;
        return 2;
    }
    if (byte < 0x20 || byte == 0x7f) {
        out[1] = 'x';
        out[2] = hex[byte >> 4];
        out[3] = hex[byte & 0xf];
        return 4;
    }
    out[0] = c;
    return 1;
}

// Prints [quennate] "NAME": OUTCOME, the name in quoted form, with
// "would be " before the outcome when only verifying.
void _report_(const char *name, const char *outcome, bool verify) {
    _line_ line;
    line.put("[quennate] \"", 12);
    for (; *name; ++name) {
        char piece[4];
        line.put(piece, _escaped_(*name, piece));
    }
    line.put("\": ", 3);
    if (verify) line.put("would be ", 9);
    line.put(outcome, std::strlen(outcome));
    line.put("\n", 1);
    line.flush();
}

// The path is taken by value and moved into the error, which spares every
// unit the path constructor template for strings.
[[noreturn]] void _fail_(const char *what, std::string path, int error) {
    throw fs::filesystem_error(what, fs::path(std::move(path)),
                               std::error_code(error, std::generic_category()));
}

// An open file descriptor, closed when it goes.
struct _descriptor_ {
    int fd;
    explicit _descriptor_(int opened = -1) : fd(opened) {}
    _descriptor_(_descriptor_ &&other) noexcept : fd(other.fd) { other.fd = -1; }
    _descriptor_ &operator=(_descriptor_ &&other) noexcept {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    _descriptor_(const _descriptor_ &) = delete;
    _descriptor_ &operator=(const _descriptor_ &) = delete;
    ~_descriptor_() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool _write_all_(int fd, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads exactly size bytes from where fd stands; false at an earlier end of
// the file or a failed read.
bool _read_exactly_(int fd, unsigned char *data, std::size_t size) {
    while (size > 0) {
        ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// ---------------------------------------------------------------------------
// What a file must hold.

// An entry's bytes: given as they are, or as base64 text decoded only when
// they are compared or written.
struct _content_ {
    const unsigned char *data;  // null: decode text
    const char *text;
    std::size_t text_length;
    std::size_t size;  // exact for data; for text, what its padding promises
    mode_t permissions;
};

// The size clean, padded text such as the generator makes decodes to; for
// any other text only a guess, which _exact_size_ settles.
std::size_t _predicted_decoded_size_(const _entry_ &entry) {
    std::size_t size = entry.buffer_size;
    const char *end = entry.filedata_base64 + entry.base64_length;
    for (int pad = 0; pad < 2 && size > 0 && end > entry.filedata_base64 && *--end == '='; ++pad)
        --size;
    return size;
}

// The record's hash is not needed here: content is compared byte by byte,
// which no crafted file with the same hash can pass.
_content_ _content_of_(const _entry_ &entry) {
    return _content_{nullptr, entry.filedata_base64, entry.base64_length,
                     _predicted_decoded_size_(entry), entry.permissions};
}

// The number of bytes the content decodes to: six bits for every character
// of the alphabet before the first "=". One pass over text that is not
// decoded, so it is asked only when the promised size is not enough.
std::size_t _exact_size_(const _content_ &content) {
    if (content.data) return content.size;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < content.text_length && content.text[i] != '='; ++i)
        characters += base64_alphabet_index.index[static_cast<unsigned char>(content.text[i])] < 64;
    return characters * 6 / 8;
}

bool _has_size_(const _content_ &content, off_t size) {
    std::uint64_t on_disk = static_cast<std::uint64_t>(size);
    return on_disk == content.size || (!content.data && on_disk == _exact_size_(content));
}

// ---------------------------------------------------------------------------
// An entry's path and the walk's open directories below dir.

// path, then the name of length characters below it, as path / name would
// spell them.
std::string _joined_(std::string path, const char *name, std::size_t length) {
    if (!path.empty() && path[path.size() - 1] != '/') path.append("/", 1);
    path.append(name, length);
    return path;
}

// An entry's path made ready for the walk: its components one after the
// other, each ended by a NUL, so that each can be handed to the system as it
// stands. Empty components and "." are dropped; a ".." would leave dir, so
// it is refused.
std::string _parts_of_(const std::string &dir, const std::string &relative) {
    std::string parts;
    const char *text = relative.c_str();
    for (std::size_t begin = 0, end = 0; begin <= relative.size(); begin = ++end) {
        while (end < relative.size() && text[end] != '/') ++end;
        const char *part = text + begin;
        std::size_t length = end - begin;
        if (length == 2 && part[0] == '.' && part[1] == '.')
            _fail_("cannot recreate: path leaves the directory",
                   _joined_(dir, text, relative.size()), EINVAL);
        if (length > 0 && !(length == 1 && part[0] == '.')) {
            parts.append(part, length);
            parts.append("", 1);  // the NUL that ends the component
        }
    }
    if (parts.empty())
        _fail_("cannot recreate: empty path", _joined_(dir, text, relative.size()), EINVAL);
    return parts;
}

// Where the component of parts at begin ends (at its NUL).
std::size_t _part_end_(const std::string &parts, std::size_t begin) {
    return begin + std::strlen(parts.c_str() + begin);
}

// Where the last component of parts begins.
std::size_t _last_part_(const std::string &parts) {
    std::size_t begin = parts.size() - 1;
    while (begin > 0 && parts[begin - 1] != '\0') --begin;
    return begin;
}

// A directory of the walk's chain: its descriptor, where its name ends in
// the parts of the entry that opened it, and whether this walk made it.
struct _open_directory_ {
    int fd;
    std::size_t end;
    bool made;  // so none of the entries' files is in it yet
};

// The chain of open directories, deepest last, each closed when it is left.
// A plain growing array: a std::vector of these made every unit's compile
// noticeably slower, and this needs only pushing and cutting back.
struct _chain_ {
    _open_directory_ *levels = nullptr;
    std::size_t depth = 0, room = 0;
    _chain_() = default;
    _chain_(const _chain_ &) = delete;
    _chain_ &operator=(const _chain_ &) = delete;
    ~_chain_() {
        cut_to(0);
        delete[] levels;
    }
    void push(const _open_directory_ &level) {
        if (depth == room) {
            std::size_t more = room * 2 + 8;
            _open_directory_ *grown = new _open_directory_[more];
            if (depth > 0) std::memcpy(grown, levels, depth * sizeof *levels);
            delete[] levels;
            levels = grown;
            room = more;
        }
        levels[depth++] = level;
    }
    void cut_to(std::size_t kept) {
        while (depth > kept) ::close(levels[--depth].fd);
    }
};

constexpr std::size_t _buffer_size_ = std::size_t(3) << 18;  // the decoding of 1 MiB of text

// The walk's state: dir, opened as given (it is the caller's), and below it
// the chain of the last entry's parents, each opened relative to the one
// above without following links. Entries come in walk order, so the next
// entry usually shares most of the chain.
struct _tree_ {
    std::string root;
    _descriptor_ root_fd;
    bool root_made = false;
    _chain_ chain;
    std::string chain_parts;  // the parts the chain's ends refer to
    unsigned char *buffer = nullptr;  // for reading and decoding, made once
    bool size_limit_read = false;
    struct rlimit size_limit {};
    bool link_by_proc = false;  // linking by descriptor was refused once
    explicit _tree_(const std::string &dir) : root(dir.empty() ? "." : dir) {}
    _tree_(const _tree_ &) = delete;
    _tree_ &operator=(const _tree_ &) = delete;
    ~_tree_() { delete[] buffer; }
};

unsigned char *_buffer_of_(_tree_ &tree) {
    if (!tree.buffer) tree.buffer = new unsigned char[_buffer_size_];
    return tree.buffer;
}

// An entry's file, or one of the directories on its way, for naming in an
// error: dir and the parts up to end, spelled out only when an error needs it.
struct _place_ {
    const std::string &root;
    const std::string &parts;
    std::size_t end;
};

std::string _text_of_(const _place_ &place) {
    std::string path = place.root;
    for (std::size_t begin = 0; begin < place.end;) {
        std::size_t end = _part_end_(place.parts, begin);
        path = _joined_(std::move(path), place.parts.c_str() + begin, end - begin);
        begin = end + 1;
    }
    return path;
}

[[noreturn]] void _fail_(const char *what, const _place_ &place, int error) {
    _fail_(what, _text_of_(place), error);
}

// A write past the file-size limit would end the program with SIGXFSZ, or
// fail part-way where that signal is ignored: refuse the entry before
// anything is written instead. The caller's signal handling is left alone.
// The limit is read once per walk.
void _check_size_limit_(_tree_ &tree, const _content_ &content, const _place_ &target) {
    if (!tree.size_limit_read && ::getrlimit(RLIMIT_FSIZE, &tree.size_limit) != 0)
        tree.size_limit.rlim_cur = RLIM_INFINITY;
    tree.size_limit_read = true;
    rlim_t limit = tree.size_limit.rlim_cur;
    if (limit != RLIM_INFINITY && content.size > limit && _exact_size_(content) > limit)
        _fail_("cannot write", target, EFBIG);
}

// dir's descriptor; -1 when it is missing and may not be created.
int _open_root_(_tree_ &tree, bool create) {
    if (tree.root_fd.fd >= 0) return tree.root_fd.fd;
    tree.root_fd = _descriptor_(::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tree.root_fd.fd < 0 && errno == ENOENT) {
        if (!create) return -1;
        std::string root = tree.root;
        tree.root_made = fs::create_directories(fs::path(std::move(root)));
        tree.root_fd = _descriptor_(::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (tree.root_fd.fd < 0) _fail_("cannot open directory", tree.root, errno);
    return tree.root_fd.fd;
}

int _open_directory_below_(int parent, const char *name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the directory name in parent. Where it is missing, or a symbolic link
// stands in its place, it is made (the link removed first) when create is
// set, else -1 is returned; made tells whether it was. Anything else in its
// place is an error: real data is never removed.
int _enter_directory_(int parent, const char *name, bool create, bool &made,
                      const _place_ &path) {
    made = false;
    int fd = _open_directory_below_(parent, name);
    if (fd >= 0) return fd;
    int error = errno;
    struct stat status {};
    bool missing = ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0;
    if (missing && errno != ENOENT) _fail_("cannot open directory", path, errno);
    bool link = !missing && S_ISLNK(status.st_mode);
    if (!missing && !link) {
        if (!S_ISDIR(status.st_mode)) _fail_("cannot recreate", path, ENOTDIR);
        _fail_("cannot open directory", path, error);
    }
    if (!create) return -1;
    if (link && ::unlinkat(parent, name, 0) != 0)
        _fail_("cannot replace a symbolic link", path, errno);
    if (::mkdirat(parent, name, 0777) == 0)
        made = true;
    else if (errno != EEXIST)
        _fail_("cannot create directory", path, errno);
    fd = _open_directory_below_(parent, name);
    if (fd < 0) _fail_("cannot open directory", path, errno);
    return fd;
}

// Whether the chain's directory at level is the entry's directory there:
// the parts up to and including that component are the same.
bool _chain_matches_(const _tree_ &tree, std::size_t level, const std::string &parts) {
    std::size_t end = tree.chain.levels[level].end;
    return end < parts.size() && parts[end] == '\0' &&
           std::memcmp(parts.data(), tree.chain_parts.data(), end + 1) == 0;
}

// The descriptor of the directory made of the parts before end (which is
// where a part begins, or the parts' size); -1 when part of it is missing
// (or a link) and create is not set. Returns dir's own for no parts.
int _enter_(_tree_ &tree, const std::string &parts, std::size_t end, bool create) {
    int fd = _open_root_(tree, create);
    if (fd < 0) return -1;
    std::size_t kept = 0, begin = 0;
    while (kept < tree.chain.depth && tree.chain.levels[kept].end < end &&
           _chain_matches_(tree, kept, parts))
        begin = tree.chain.levels[kept++].end + 1;
    tree.chain.cut_to(kept);
    tree.chain_parts = parts;
    if (kept > 0) fd = tree.chain.levels[kept - 1].fd;
    while (begin < end) {
        std::size_t part_end = _part_end_(parts, begin);
        bool made = false;
        fd = _enter_directory_(fd, parts.c_str() + begin, create, made,
                               _place_{tree.root, parts, part_end});
        if (fd < 0) return -1;
        _descriptor_ opened(fd);  // closed should the chain fail to grow
        tree.chain.push(_open_directory_{fd, part_end, made});
        opened.fd = -1;
        begin = part_end + 1;
    }
    return fd;
}

// Whether the directory of the parts before end was made by this walk.
bool _made_by_walk_(const _tree_ &tree, std::size_t end) {
    if (tree.chain.depth == 0) return end == 0 && tree.root_made;
    const _open_directory_ &deepest = tree.chain.levels[tree.chain.depth - 1];
    return deepest.end + 1 == end && deepest.made;
}

// ---------------------------------------------------------------------------
// The decision: what stands where the file goes, compared with its content.

enum class _found_ { missing, link, other_content, other_permissions, same };

struct _look_ {
    _found_ found;
    _descriptor_ file;  // the file that was compared, to repair its permissions
    bool shared;        // it has other names, which may lie outside dir
};

_look_ _found_only_(_found_ found) { return _look_{found, _descriptor_(), false}; }

// Whether fd, read from its start, holds exactly the content's bytes; size is
// the file's. Compares a piece at a time and stops at the first difference,
// so a file that differs early costs little; a failed read counts as a
// difference. The pieces are small enough that the decoded text and the
// file's bytes stay in the cache between reading and comparing.
bool _holds_content_(int fd, const _content_ &content, std::size_t size, unsigned char *buffer) {
    const std::size_t piece_bytes = std::size_t(3) << 15;  // decoded bytes of 128 KiB of text
    static_assert(2 * piece_bytes <= _buffer_size_, "both pieces fit in the buffer");
    if (content.data) {
        for (std::size_t done = 0; done < size; done += piece_bytes) {
            std::size_t part = size - done < piece_bytes ? size - done : piece_bytes;
            if (!_read_exactly_(fd, buffer, part) ||
                std::memcmp(buffer, content.data + done, part) != 0)
                return false;
        }
        return content.size == size;
    }
    const std::size_t piece = piece_bytes / 3 * 4;  // characters; a multiple of 4
    unsigned char *decoded = buffer, *on_disk = buffer + piece_bytes;
    base64_decode_state state = base64_decode_begin();
    for (std::size_t done = 0; done < content.text_length && !state.ended; done += piece) {
        std::size_t part = content.text_length - done < piece ? content.text_length - done : piece;
        std::size_t got = base64_decode_continue(state, content.text + done, part, decoded);
        if (state.count > size || !_read_exactly_(fd, on_disk, got) ||
            std::memcmp(decoded, on_disk, got) != 0)
            return false;
    }
    return state.count == size;
}

[[noreturn]] void _fail_not_regular_(const _place_ &target, mode_t mode) {
    _fail_("cannot recreate: not a regular file", target, S_ISDIR(mode) ? EISDIR : EEXIST);
}

// One status query settles a missing file, a link and a size that differs;
// otherwise the file is opened without following links or blocking, checked
// once more on the open descriptor, and compared byte by byte. A file that
// cannot be opened or read counts as different, so it is rewritten.
_look_ _look_at_(int parent, const char *name, const _content_ &content, unsigned char *buffer,
                 const _place_ &target) {
    struct stat status {};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) _fail_("cannot recreate", target, errno);
        return _found_only_(_found_::missing);
    }
    if (S_ISLNK(status.st_mode)) return _found_only_(_found_::link);
    if (!S_ISREG(status.st_mode)) _fail_not_regular_(target, status.st_mode);
    if (!_has_size_(content, status.st_size)) return _found_only_(_found_::other_content);
    const int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    _descriptor_ file(::openat(parent, name, read_flags));
    if (file.fd < 0)
        return _found_only_(errno == ELOOP ? _found_::link : _found_::other_content);
    if (::fstat(file.fd, &status) != 0) _fail_("cannot recreate", target, errno);
    if (!S_ISREG(status.st_mode)) _fail_not_regular_(target, status.st_mode);
    if (!_has_size_(content, status.st_size) ||
        !_holds_content_(file.fd, content, static_cast<std::size_t>(status.st_size), buffer))
        return _found_only_(_found_::other_content);
    if ((status.st_mode & 07777) == content.permissions)
        return _found_only_(_found_::same);
    return _look_{_found_::other_permissions, std::move(file), status.st_nlink > 1};
}

// ---------------------------------------------------------------------------
// The write: a complete temporary file in the target's directory, put in
// place in one step, so that a reader or a kill sees the old file or the new.

// A temporary file being filled: unnamed (it vanishes if the program dies),
// or, where the filesystem has no unnamed files, named (name not empty).
struct _temporary_ {
    _descriptor_ file;
    char name[20] = "";
};

// Writes to name a name for a temporary file that is unlikely to exist;
// creating it with O_EXCL settles the rest.
void _temporary_name_(unsigned attempt, char (&name)[20]) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t seed[3] = {static_cast<std::uint64_t>(now.tv_nsec) ^
                                 (static_cast<std::uint64_t>(now.tv_sec) << 30),
                             static_cast<std::uint64_t>(::getpid()), attempt};
    std::uint64_t bits = fnv1a_64(seed, sizeof seed);
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::memcpy(name, ".quennate-", 10);
    for (int i = 0; i < 6; ++i, bits /= 62) name[10 + i] = letters[bits % 62];
    name[16] = '\0';
}

// The path through which an unnamed file can be linked where linking by its
// descriptor is refused (older kernels want a privilege for that).
struct _proc_path_ {
    char text[32];
    explicit _proc_path_(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// An unnamed file in the directory parent; -1 when the system or the
// filesystem has none (the named fallback then reports any real error).
// Only used where /proc/self/fd is there, so that it can always be linked.
int _unnamed_temporary_(int parent) {
#ifdef O_TMPFILE
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    if (linkable) return ::openat(parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
    (void)parent;
#endif
    return -1;
}

// Creates a file of a fresh temporary name in parent; name gets its name.
int _named_temporary_(int parent, char (&name)[20]) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        _temporary_name_(attempt, name);
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(parent, name, flags, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

_temporary_ _create_temporary_(int parent, const _place_ &target) {
    _temporary_ temporary;
    temporary.file = _descriptor_(_unnamed_temporary_(parent));
    if (temporary.file.fd < 0)
        temporary.file = _descriptor_(_named_temporary_(parent, temporary.name));
    if (temporary.file.fd < 0) _fail_("cannot create a temporary file to write", target, errno);
    return temporary;
}

// Links the unnamed file fd at name in parent: by its descriptor, or through
// /proc where the kernel refuses that (it then answers ENOENT), which the
// rest of the walk remembers. 0 or an errno.
int _link_unnamed_(_tree_ &tree, int fd, int parent, const char *name) {
#ifdef AT_EMPTY_PATH
    if (!tree.link_by_proc) {
        if (::linkat(fd, "", parent, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return errno;
        tree.link_by_proc = true;
    }
#else
    (void)tree;
#endif
    if (::linkat(AT_FDCWD, _proc_path_(fd).text, parent, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

// Gives an unnamed temporary file a temporary name in parent; 0 or an errno.
int _name_temporary_(_tree_ &tree, int parent, _temporary_ &temporary) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char name[20];
        _temporary_name_(attempt, name);
        int error = _link_unnamed_(tree, temporary.file.fd, parent, name);
        if (error == 0) {
            std::memcpy(temporary.name, name, sizeof name);
            return 0;
        }
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// Puts the complete temporary file at name: an unnamed one straight to the
// name when nothing is there, else under a temporary name renamed over what
// is there (a symbolic link included, which is replaced, not followed).
// 0 or an errno.
int _put_in_place_(_tree_ &tree, int parent, _temporary_ &temporary, const char *name,
                   bool target_missing) {
    if (!temporary.name[0]) {
        int error = target_missing ? _link_unnamed_(tree, temporary.file.fd, parent, name) : EEXIST;
        if (error == 0) return 0;
        if (error != EEXIST) return error;
        if ((error = _name_temporary_(tree, parent, temporary)) != 0) return error;
    }
    if (::renameat(parent, temporary.name, parent, name) != 0) return errno;
    temporary.name[0] = '\0';
    return 0;
}

// Writes the content to fd: the data, or the text decoded a piece at a time
// into one reused buffer, so no buffer of the whole file is faulted in.
bool _fill_(int fd, const _content_ &content, unsigned char *buffer) {
    if (content.data) return _write_all_(fd, content.data, content.size);
    const std::size_t piece = _buffer_size_ / 3 * 4;  // characters; a multiple of 4
    base64_decode_state state = base64_decode_begin();
    for (std::size_t done = 0; done < content.text_length && !state.ended; done += piece) {
        std::size_t part = content.text_length - done < piece ? content.text_length - done : piece;
        std::size_t got = base64_decode_continue(state, content.text + done, part, buffer);
        if (!_write_all_(fd, buffer, got)) return false;
    }
    return true;
}

// Writes the file at name in parent with its bytes and permission bits, in
// place of what was found there. Any failure removes the temporary file.
void _write_file_(_tree_ &tree, int parent, const char *name, const _content_ &content,
                  _found_ found, const _place_ &target) {
    _temporary_ temporary = _create_temporary_(parent, target);
    const char *failure = nullptr;
    int error = 0;
    errno = 0;  // a write that returns 0 sets none
    if (!_fill_(temporary.file.fd, content, _buffer_of_(tree)))
        failure = "cannot write";
    else if (::fchmod(temporary.file.fd, content.permissions) != 0)
        failure = "cannot set permissions";
    else if ((error = _put_in_place_(tree, parent, temporary, name, found == _found_::missing)) != 0)
        failure = found == _found_::link ? "cannot replace a symbolic link" : "cannot replace";
    if (failure && error == 0) error = errno == 0 ? EIO : errno;
    int fd = temporary.file.fd;
    temporary.file.fd = -1;
    if (::close(fd) != 0 && !failure) {
        failure = "cannot write";
        error = errno;
    }
    if (temporary.name[0]) ::unlinkat(parent, temporary.name, 0);
    if (failure) _fail_(failure, target, error);
}

// ---------------------------------------------------------------------------
// The restore operation, the same for recreating and verifying.

const char *_outcome_of_(_found_ found) {
    if (found == _found_::missing) return "created";
    if (found == _found_::other_permissions) return "updated (permissions changed)";
    return "updated (hash changed)";
}

// What stands where the file at the parts' last component goes; parent gets
// its directory, or -1 where that is missing. In a directory this walk made,
// the files of the entries are still missing, so no query is made there.
_look_ _look_below_(_tree_ &tree, const std::string &parts, const _content_ &content,
                    bool verify, int &parent) {
    std::size_t name = _last_part_(parts);
    parent = _enter_(tree, parts, name, false);
    if (parent < 0 || (!verify && _made_by_walk_(tree, name)))
        return _found_only_(_found_::missing);
    return _look_at_(parent, parts.c_str() + name, content, _buffer_of_(tree),
                     _place_{tree.root, parts, parts.size()});
}

// The restore operation, which units run for every entry: recreates (or,
// with verify, only checks) the file at relative below the tree's dir:
// written when missing, a link or different in content, its bits alone
// repaired when only they differ; true when it was (or would be) changed,
// with its line printed. Errors raise filesystem_error naming the path, with
// no line printed.
bool _recreate_file_(_tree_ &tree, const std::string &relative, const _content_ &content,
                     bool verify) {
    std::string parts = _parts_of_(tree.root, relative);
    const std::size_t name = _last_part_(parts);
    const _place_ target{tree.root, parts, parts.size()};
    int parent = -1;
    _look_ look = _look_below_(tree, parts, content, verify, parent);
    if (look.found == _found_::same) return false;
    // A file with other names may be one outside dir too (a hard link): its
    // bits are changed by writing it anew, never through the shared inode.
    bool rewrite = look.found != _found_::other_permissions || look.shared;
    if (rewrite) _check_size_limit_(tree, content, target);
    if (!verify && !rewrite && ::fchmod(look.file.fd, content.permissions) != 0)
        _fail_("cannot set permissions", target, errno);
    if (!verify && rewrite) {
        if (parent < 0) parent = _enter_(tree, parts, name, true);
        _write_file_(tree, parent, parts.c_str() + name, content, look.found, target);
    }
    _report_(parts.c_str() + name, _outcome_of_(look.found), verify);
    return true;
}

// A recorded empty directory: made, with any missing parents, when it is
// missing or a link stands in its place; true when it was (or would be).
bool _recreate_directory_(_tree_ &tree, const std::string &relative, bool verify) {
    std::string parts = _parts_of_(tree.root, relative);
    if (_enter_(tree, parts, parts.size(), false) >= 0) return false;
    if (!verify) _enter_(tree, parts, parts.size(), true);
    _report_(parts.c_str() + _last_part_(parts), "created", verify);
    return true;
}

// The same restore operation for bytes already decoded in memory: writes the
// file only when missing, a link or different in content, else repairs only
// its permission bits; true when anything was changed. The target's
// directory is the caller's, used as given. The expected hash is no longer
// consulted: comparing the bytes themselves answers the same for every file
// but one crafted to collide with it.
[[maybe_unused]] bool _recreate_file_(const fs::path &target, std::uint64_t expected_hash,
                                      fs::perms permissions, const unsigned char *data,
                                      std::size_t size) {
    (void)expected_hash;
    _tree_ tree(target.parent_path().string());
    _content_ content{data, nullptr, 0, size, static_cast<mode_t>(permissions)};
    try {
        return _recreate_file_(tree, target.filename().string(), content, false);
    } catch (...) {
        std::fflush(stdout);
        throw;
    }
}

// Hides the table from the optimizer: folding loads from the embedded texts
// cost g++ -O2 seconds per 16 MiB of text.
const _entry_ *_opaque_(const _entry_ *entries) {
    const _entry_ *volatile opaque = entries;
    return opaque;
}

// Restores (or verifies) each entry below dir in table order; true when any
// differed. An error ends the walk; the lines of the entries already done
// are flushed first, since an error nobody catches aborts without flushing
// standard output.
bool _restore_entries_(const std::string &dir, const _entry_ *entries, std::size_t count,
                       bool verify) {
    const _entry_ *table = _opaque_(entries);
    _tree_ tree(dir);
    bool differed = false;
    try {
        for (std::size_t i = 0; i < count; ++i) {
            bool changed = table[i].filedata_base64
                               ? _recreate_file_(tree, table[i].relative_path,
                                                _content_of_(table[i]), verify)
                               : _recreate_directory_(tree, table[i].relative_path, verify);
            differed = differed || changed;
        }
    } catch (...) {
        std::fflush(stdout);
        throw;
    }
    return differed;
}

// Recreates each entry below dir; true when any entry was created or updated.
bool _recreate_entries_(const std::string &dir, const _entry_ *entries, std::size_t count) {
    return _restore_entries_(dir, entries, count, false);
}

// Whether everything below dir is as recreation would leave it, changing and
// creating nothing (not even dir): prints, for each difference, the line
// recreation would print with "would be " before the outcome, and raises what
// recreation would raise.
[[maybe_unused]] bool _verify_entries_(const std::string &dir, const _entry_ *entries,
                                       std::size_t count) {
    return !_restore_entries_(dir, entries, count, true);
}

// The embedded files (not the recorded directories) in entry order, as the
// unit's own record type File {path, size, permissions}.
template <class File>
[[maybe_unused]] std::vector<File> _list_files_(const _entry_ *entries, std::size_t count) {
    const _entry_ *table = _opaque_(entries);
    std::vector<File> files;
    for (std::size_t i = 0; i < count; ++i)
        if (table[i].filedata_base64)
            files.push_back(File{table[i].relative_path, _exact_size_(_content_of_(table[i])),
                                 table[i].permissions});
    return files;
}

// The exact bytes of the embedded file at path; false, content untouched,
// when no embedded file has that path.
[[maybe_unused]] bool _read_file_(const _entry_ *entries, std::size_t count,
                                  const std::string &path, std::string &content) {
    const _entry_ *table = _opaque_(entries);
    for (std::size_t i = 0; i < count; ++i) {
        if (!table[i].filedata_base64 || path != table[i].relative_path) continue;
        // Room for whatever the text decodes to, so it is read only once.
        std::string bytes(table[i].base64_length * 3 / 4, '\0');
        std::size_t length = 0;
        base64_decode(table[i].filedata_base64, table[i].base64_length,
                      reinterpret_cast<unsigned char *>(&bytes[0]), &length);
        content.assign(bytes, 0, length);
        return true;
    }
    return false;
}

}  // namespace
}  // namespace quennate_runtime

#endif
