/*
 * Checks the runtime's parts directly, from the content hash and the base64 kernels up to
 * restoring, verifying, listing and reading tables of _entry_ records on a POSIX filesystem.
 * Decoders are held to a plain per-character rule kept here as the reference, and write into
 * buffers with a guarded tail, so a wrong byte and a store past the end both show. Restores run
 * below a scratch directory with stdout captured, and a test then compares three things: the
 * returned flag, the exact "[quennate]" lines and what stands on disk. Many tests walk a second
 * time, because a tree that is already right must give no line and no change.
 */
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "generator.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using test_support::fixture_bytes;
using test_support::permissions_of;
using test_support::random_bytes;
using test_support::read_file;
using test_support::remove_tree;
using test_support::scratch_directory;
using test_support::tree_image;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

#if defined(QUENNATE_BASE64_BLOCKS) && defined(__x86_64__)
// The 16-character blocks AArch64 runs, here on x86-64 (with AVX2 enabled
// for this function only, as the runtime's vector code is).
__attribute__((target("avx2"))) std::size_t sixteen_character_blocks(
    const unsigned char *in, std::size_t i, std::size_t text_length, unsigned char *out,
    std::size_t &count) {
    // Both calls share i and count: the blocks advance them while whole blocks are clean, and the
    // group loop goes on from there into the same out. Of 20 clean characters the blocks take 16,
    // which give 12 bytes, and leave 4 to the groups.
    i = base64_decode_clean_blocks<base64_u8x16>(in, i, text_length, out, count);
    return base64_decode_clean_groups(in, i, text_length, out, count);
}
#endif

// The name goes into SCOPED_TRACE, so that a failure inside a loop over kernels says which one was
// running.
struct named_kernel {
    const char *name;
    base64_groups_kernel kernel;
};

// Every decoding kernel this machine can run, the portable one first.
std::vector<named_kernel> kernels_here() {
    // The portable kernel needs nothing of the CPU, so the list holds at least one kernel on any
    // machine and the loops over it never pass without testing something.
    std::vector<named_kernel> kernels{{"portable", base64_decode_clean_groups}};
#if defined(QUENNATE_BASE64_BLOCKS) && defined(__x86_64__)
    // That the compiler can build the AVX2 code says nothing about the CPU running it; without
    // this check, a machine that lacks AVX2 would stop at an illegal instruction.
    if (__builtin_cpu_supports("avx2")) {
        kernels.push_back({"avx2", base64_decode_clean_groups_avx2});
        kernels.push_back({"16-character blocks", sixteen_character_blocks});
    }
#elif defined(QUENNATE_BASE64_BLOCKS)
    // No CPU check here, unlike the branch above: where this one is compiled, the NEON kernel is
    // simply taken as runnable.
    kernels.push_back({"neon", base64_decode_clean_groups_neon});
#endif
    // Kernels are plain function pointers, so the list can be returned by value and called after
    // this function ends.
    return kernels;
}

// Output areas of exactly the size the caller promises, followed by guard
// bytes that must stay untouched.
constexpr std::size_t guard_size = 64;
// Neither 0x00 nor 0xFF, so a stray store of zeros or of set bits changes the guard. A stray store
// of 0xA5 itself would go unseen.
constexpr unsigned char guard_byte = 0xA5;

// Even for size 0 the vector holds the 64 guard bytes, so data() points at real memory and a
// decoder that should write nothing can still be caught writing.
std::vector<unsigned char> guarded_area(std::size_t size) {
    return std::vector<unsigned char>(size + guard_size, guard_byte);
}

// Looks at the last 64 bytes of the vector, wherever they are, so it must run before the area is
// resized to the decoded length; after that the tail would be real output.
bool guard_intact(const std::vector<unsigned char> &area) {
    return std::all_of(area.end() - static_cast<std::ptrdiff_t>(guard_size), area.end(),
                       [](unsigned char byte) { return byte == guard_byte; });
}

// Declared ahead of its definition because decode takes its buffer size from it.
std::vector<unsigned char> reference_decode(const std::string &text);

// The whole text decoded with the given kernel (by default the one the
// runtime picks) into a buffer that ends right after the last byte the rule
// gives, so that any store past it shows.
std::vector<unsigned char> decode(const std::string &text,
                                  base64_groups_kernel kernel = base64_chosen_kernel()) {
    // The size comes from the reference and not from the text length, so skipped characters leave
    // no slack: for "e\nA==" the area is 1 byte and then the guard.
    const std::size_t produced = reference_decode(text).size();
    std::vector<unsigned char> out = guarded_area(produced);
    // The state must start from base64_decode_begin for each text, as it carries unfinished bits
    // and the running count from one call to the next.
    base64_decode_state state = base64_decode_begin();
    std::size_t length = base64_decode_continue(state, text.data(), text.size(), out.data(), kernel);
    EXPECT_TRUE(guard_intact(out)) << "written past the end: " << text;
    // With one call for the whole text, the running count and the call's own result must be the
    // same number; they part once a text comes in pieces.
    EXPECT_EQ(state.count, length);
    // base64_decode takes no kernel argument, so comparing it makes sense just for the kernel the
    // runtime picks; for the others this block is skipped.
    if (kernel == base64_chosen_kernel()) {  // the one-shot entry point agrees
        std::vector<unsigned char> again = guarded_area(produced);
        // Starts at a value no test text decodes to, so a length that base64_decode forgot to
        // store fails the next check.
        std::size_t again_length = 12345;
        base64_decode(text.data(), text.size(), again.data(), &again_length);
        EXPECT_EQ(again_length, length);
        EXPECT_TRUE(guard_intact(again)) << "written past the end: " << text;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length),
                               again.begin()));
    }
    // Drops the guard bytes, and must come after the checks that read them. What is left is what
    // the kernel says it produced, for the caller to compare.
    out.resize(length);
    return out;
}

// The decoding rule one character at a time, as plainly as it can be said:
// the fast path must agree with it on any text.
std::vector<unsigned char> reference_decode(const std::string &text) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    std::uint32_t accumulator = 0;
    // bits is the number of bits held beyond a whole byte, so -8 means none held. Over one group
    // it goes to -2, then 4, 2 and 0, giving a byte at the last three, and is back at -8 after the
    // fourth character.
    int bits = -8;
    for (char c : text) {
        // The first "=" ends the text for good, even if more alphabet characters follow:
        // "AP9C=Ezferb7v" gives 3 bytes.
        if (c == '=') break;
        std::size_t index = alphabet.find(c);
        // Characters outside the alphabet are skipped without touching the accumulator, so they
        // may stand in the middle of a group. A NUL is among them, since find looks through the
        // string's 64 characters and not its terminator.
        if (index == std::string::npos) continue;
        // The multiplication may overflow on long texts, which is well defined for an unsigned
        // type and harmless: bits is at most 4, so no more than the low 12 bits are read
        // afterwards.
        accumulator = accumulator * 64 + static_cast<std::uint32_t>(index);
        bits += 6;
        if (bits >= 0) {
            // For "eA" the indexes are 30 and 0, the accumulator is 1920 and bits is 4; 1920 >> 4
            // is 120, which is 0x78. The 4 bits below are kept for the next character, or dropped
            // if none comes.
            out.push_back(static_cast<unsigned char>((accumulator >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

std::vector<unsigned char> bytes(const std::string &text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// A view into text, not a copy: the string must outlive the pointer and stay unchanged while it is
// used.
const unsigned char *data_of(const std::string &text) {
    return reinterpret_cast<const unsigned char *>(text.data());
}

std::uint64_t hash_of(const std::string &text) { return fnv1a_64(text.data(), text.size()); }

// Runs a restore and returns what it printed.
template <class Action>
std::string printed_by(Action action) {
    // Capturing is process-wide and gtest allows one capture at a time, so calls of printed_by
    // must not be nested.
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (...) {
        // The capture has to be ended before the error goes on, or the next test to start one
        // would abort. What was printed before the error is lost, so tests that need it catch the
        // error inside the action.
        std::fflush(stdout);
        testing::internal::GetCapturedStdout();
        throw;
    }
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// stat follows links, so for a symbolic link this is the inode of what it points to. A failed stat
// records a test failure and returns 0 from the zeroed struct.
ino_t inode_of(const fs::path &path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace

TEST(Fnv1a64, KnownValues) {
    // The empty input gives the starting value itself, as no byte is mixed in. The hashes of "x"
    // and of test2.bin come back in the entry tables further down.
    struct {
        std::string input;
        std::uint64_t hash;
    } cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"x", 0xaf63f54c86021707ull},
        {fixture_bytes("test1.txt"), 0xa526ee9b2778208eull},
        {fixture_bytes("test2.bin"), 0x8b5c9bd868941442ull},
        {fixture_bytes("test3.sh"), 0xc6f371f185c9d3eeull},
        {fixture_bytes("subdir/nested.txt"), 0xc4698ecdc7907804ull},
    };
    for (const auto &c : cases) EXPECT_EQ(hash_of(c.input), c.hash) << c.input;
}

TEST(Fnv1a64, ChunkedHashEqualsWholeHash) {
    std::string text = "split anywhere, the hash must not change";
    // Both ends are included, so an empty first piece and an empty last piece are tried too; each
    // must leave the hash as it was.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        // The hash value is all that passes from one piece to the next, so there is no length or
        // leftover to carry along.
        std::uint64_t h = fnv1a_64_continue(fnv1a_64_offset_basis, text.data(), cut);
        EXPECT_EQ(fnv1a_64_continue(h, text.data() + cut, text.size() - cut), hash_of(text));
    }
}

TEST(Base64Decode, Cases) {
    // The expected bytes are written out by hand and do not lean on the reference decoder.
    // "AP9CEzf", for one, has 42 bits: 5 bytes take 40, and the last 2 are dropped without an
    // error.
    struct {
        std::string text;
        std::vector<unsigned char> expected;
    } cases[] = {
        {"eA==", {0x78}},
        {"AP9CEzferb7v", {0x00, 0xFF, 0x42, 0x13, 0x37, 0xDE, 0xAD, 0xBE, 0xEF}},
        {"e\nA==", {0x78}},                                 // line break skipped
        {"e A\t=\r\n=", {0x78}},                             // blanks skipped
        {"eA", {0x78}},                                      // partial group, no padding
        {"AP9CEzf", {0x00, 0xFF, 0x42, 0x13, 0x37}},         // trailing bits dropped
        {"A", {}},                                           // too few bits for a byte
        {"", {}},
        {"AP9C=Ezferb7v", {0x00, 0xFF, 0x42}},               // everything after "=" ignored
        {"A!P9*CE.zf~erb7v", {0x00, 0xFF, 0x42, 0x13, 0x37, 0xDE, 0xAD, 0xBE, 0xEF}},
        {"VGhpcyBmaWxlIGlzIGluIGEgc3ViZGlyZWN0b3J5Lg==", bytes(fixture_bytes("subdir/nested.txt"))},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        // Longer than a block of either width: the whole alphabet, in order.
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
         {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B, 0x30, 0xD3, 0x8F,
          0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9B, 0x71, 0xD7, 0x9F,
          0x82, 0x18, 0xA3, 0x92, 0x59, 0xA7, 0xA2, 0x9A, 0xAB, 0xB2, 0xDB, 0xAF,
          0xC3, 0x1C, 0xB3, 0xD3, 0x5D, 0xB7, 0xE3, 0x9E, 0xBB, 0xF3, 0xDF, 0xBF}},
    };
    // Short and unclean texts go through the vector kernels too, since each kernel must give the
    // full result by itself, whatever part of a text its blocks can take.
    for (const named_kernel &k : kernels_here()) {
        SCOPED_TRACE(k.name);
        for (const auto &c : cases) EXPECT_EQ(decode(c.text, k.kernel), c.expected) << c.text;
    }
}

TEST(Base64Decode, HonoursTextLength) {
    std::string text = "eA==AP9C";
    std::vector<unsigned char> out(8);
    std::size_t length = 0;
    base64_decode(text.data(), 2, out.data(), &length);
    // Two characters carry 12 bits: one byte, and 4 bits that are dropped.
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(out[0], 0x78);
}

// The runtime's choice can be checked against the CPU: on a machine with the
// vector path, a fallback to the portable one would go unseen otherwise.
TEST(Base64Decode, PicksTheVectorKernelWhereTheMachineHasOne) {
#if defined(__x86_64__)
    base64_groups_kernel expected = __builtin_cpu_supports("avx2")
                                        ? base64_decode_clean_groups_avx2
                                        : base64_decode_clean_groups;
#elif defined(__aarch64__)
    base64_groups_kernel expected = base64_decode_clean_groups_neon;
#else
    base64_groups_kernel expected = base64_decode_clean_groups;
#endif
    // Compares function pointers and not results, because all kernels give the same bytes and a
    // wrong choice would show in speed alone.
    EXPECT_EQ(base64_chosen_kernel(), expected);
}

// Vector blocks decode only while whole blocks are clean: they stop at the
// block holding the first other character, or at the last whole block.
template <class Bytes>
void expect_blocks_stop_at_the_first_unclean_block() {
    // A block takes one character per byte of the vector type, so its size is also the step in
    // which the blocks advance.
    const std::size_t width = sizeof(Bytes);
    // 75 bytes are 25 whole groups, so the text has no "=" at its end and is clean through all 100
    // characters.
    const std::string clean = quennate::base64_encoded(random_bytes(75, 5));  // 100 characters
    struct {
        std::size_t length;
        // Equal to length where the text stays clean; the character is then not placed at all.
        std::size_t first_other;  // where a character outside the alphabet goes
        char other;
    } cases[] = {
        {100, 100, 0}, {96, 96, 0}, {95, 95, 0}, {100, 0, '\n'}, {100, 20, '='},
        {100, 40, '\n'}, {100, 63, '\x80'}, {100, 64, '*'}, {100, 95, '\xff'}, {31, 31, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", other at " + std::to_string(c.first_other));
        std::string text = clean.substr(0, c.length);
        if (c.first_other < c.length) text[c.first_other] = c.other;
        // Whichever comes first, the unclean character or the end, is rounded down to a whole
        // block. With length 100 and the other character at 63, 16-character blocks stop at 48 and
        // 32-character blocks at 32; at 64, both stop at 64.
        const std::size_t stop = std::min(c.first_other / width, c.length / width) * width;
        // Exactly the bytes of the blocks before the stop, 36 for a stop at 48. A block kernel
        // that stores a full vector, wider than the bytes it decoded, would run into the guard.
        std::vector<unsigned char> out = guarded_area(stop / 4 * 3);
        std::size_t count = 0;
        std::size_t at = base64_decode_clean_blocks<Bytes>(data_of(text), 0, text.size(), out.data(), count);
        EXPECT_EQ(at, stop);
        // The index and the count must stop together: what follows decodes from one and writes at
        // the other, so a mismatch would shift the rest of the output.
        EXPECT_EQ(count, stop / 4 * 3);
        EXPECT_TRUE(guard_intact(out));
        out.resize(count);
        EXPECT_EQ(out, reference_decode(text.substr(0, stop)));
    }
}

TEST(Base64Decode, VectorBlocksStopAtTheFirstBlockThatIsNotClean) {
#if defined(QUENNATE_BASE64_BLOCKS) && defined(__x86_64__)
    // Skipped rather than passed, so that a run on a machine without AVX2 shows that these blocks
    // were not tried.
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this machine";
    expect_blocks_stop_at_the_first_unclean_block<base64_u8x32>();
    expect_blocks_stop_at_the_first_unclean_block<base64_u8x16>();
#elif defined(QUENNATE_BASE64_BLOCKS)
    expect_blocks_stop_at_the_first_unclean_block<base64_u8x16>();
#else
    GTEST_SKIP() << "no vector path on this machine";
#endif
}

TEST(Base64Decode, AgreesWithPerCharacterRuleOnRandomAndHostileText) {
    const std::string clean = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The length is given because the literal ends in a NUL of its own; built from the pointer
    // alone, the string would stop there and lose it.
    const std::string hostile("\n\r\t =-_.!*\x80\xff\0", 13);  // the NUL too
    for (const named_kernel &k : kernels_here()) {
        SCOPED_TRACE(k.name);
        // Seeded anew for each kernel with a fixed number, so all kernels see the same texts and a
        // failing round can be run again.
        std::mt19937 random(20261220);
        for (int round = 0; round < 3000; ++round) {
            // Lengths from 0 to 299 cover texts shorter than a block as well as up to nine blocks
            // of 32 with a remainder.
            std::size_t length = random() % 300;
            // A quarter of the texts clean, the others some almost clean.
            int hostile_per_mille = round % 4 == 0 ? 0 : static_cast<int>(random() % 60);
            std::string text;
            for (std::size_t i = 0; i < length; ++i) {
                // At most 59 in 1000 characters are hostile, which leaves clean runs long enough
                // for the blocks to start again after a stop.
                if (static_cast<int>(random() % 1000) < hostile_per_mille)
                    text += hostile[random() % hostile.size()];
                else
                    text += clean[random() % clean.size()];
            }
            // ASSERT ends the test at the first wrong text; EXPECT could repeat one mistake
            // through thousands of rounds.
            ASSERT_EQ(decode(text, k.kernel), reference_decode(text)) << "round " << round << ": " << text;
        }
    }
}

// Any byte at any place of a long clean run: the vector path must treat
// exactly the alphabet as clean, and stop for everything else.
TEST(Base64Decode, AgreesWithPerCharacterRuleForEveryByteAnywhereInACleanRun) {
    // 54 bytes encode without padding, and 72 characters are two blocks of 32 or four of 16 with 8
    // left over, so the odd byte visits each place in a block and the tail after the blocks.
    const std::string clean = quennate::base64_encoded(random_bytes(54, 6));  // 72 characters
    for (const named_kernel &k : kernels_here()) {
        SCOPED_TRACE(k.name);
        for (int byte = 0; byte < 256; ++byte) {
            for (std::size_t at = 0; at < clean.size(); ++at) {
                std::string text = clean;
                // All 256 values are tried, the 64 of the alphabet and "=" among them. Bytes from
                // 0x80 up matter most here: they are negative where char is signed, which range
                // checks can get wrong.
                text[at] = static_cast<char>(byte);
                ASSERT_EQ(decode(text, k.kernel), reference_decode(text))
                    << "byte " << byte << " at " << at;
            }
        }
    }
}

TEST(Base64Decode, PieceByPieceEqualsOneShotWhereverTheTextIsSplit) {
    // 130 is one more than a multiple of 3, so the text ends in "==" and cuts fall before, between
    // and after the padding too.
    const std::string encoded = quennate::base64_encoded(random_bytes(130, 7));  // 176 characters
    std::string lines;  // line breaks every 76 characters
    for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    // One literal is broken after \xff because the 9 and C that follow would be read as more hex
    // digits. The text with NULs is given its length, as it would otherwise end at the first one.
    const std::string texts[] = {
        "AP9CEzferb7v",
        "VGhpcyBmaWxlIGlzIGluIGEgc3ViZGlyZWN0b3J5Lg==",
        "e\nA==AP9C",
        "A!P9*CE.zf~erb7v\r\n",
        "AP9C=Ezferb7v",
        "AP9CEzf",
        "A\x80P\xff" "9C\tEz fe\nrb7v=",
        "==AP9C",
        "+/+/+/\n+/+/+/+/+/=+/",
        std::string("AP9\0CEz\0ferb7v", 15),
        encoded,
        encoded.substr(1),  // the vector path starting out of step with the groups
        lines,
        encoded.substr(0, 150) + "=" + encoded.substr(150),
        encoded.substr(0, 37) + "*" + encoded.substr(37, 60) + " " + encoded.substr(97),
    };
    for (const named_kernel &k : kernels_here()) {
        SCOPED_TRACE(k.name);
        for (const std::string &text : texts) {
            const std::vector<unsigned char> whole = reference_decode(text);
            // From 0 to the full length, so each text is also tried with an empty first piece and
            // an empty second one.
            for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                // Each piece gets its own area, ending right after the bytes
                // it gives: those of the first cut characters, then the rest.
                const std::size_t first_size = reference_decode(text.substr(0, cut)).size();
                // One state serves both calls and carries what the cut leaves open. "AP9CEzferb7v"
                // cut at 5 gives 3 bytes, keeps 6 bits and gives the other 6 bytes in the second
                // call; after a cut behind "=", the second call must give nothing.
                base64_decode_state state = base64_decode_begin();
                std::vector<unsigned char> first = guarded_area(first_size);
                std::size_t got = base64_decode_continue(state, text.data(), cut, first.data(), k.kernel);
                EXPECT_EQ(got, first_size) << text << " cut at " << cut;
                std::vector<unsigned char> second = guarded_area(whole.size() - first_size);
                // Each call writes from the start of the buffer it is given, not at state.count,
                // so the second piece gets a separate area and its own guard.
                std::size_t more = base64_decode_continue(state, text.data() + cut, text.size() - cut,
                                                          second.data(), k.kernel);
                EXPECT_EQ(more, whole.size() - first_size) << text << " cut at " << cut;
                EXPECT_TRUE(guard_intact(first) && guard_intact(second)) << text << " cut at " << cut;
                // The state counts over all calls while each call returns its own share, as a
                // caller that writes piece by piece needs.
                EXPECT_EQ(state.count, got + more);
                std::vector<unsigned char> out(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(got));
                out.insert(out.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(more));
                EXPECT_EQ(out, whole) << text << " cut at " << cut;
            }
        }
    }
}

TEST(Base64Decode, OneCharacterAtATimeEqualsOneShotOnRandomHostileText) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\n =*";
    for (const named_kernel &k : kernels_here()) {
        SCOPED_TRACE(k.name);
        std::mt19937 random(4242);
        for (int round = 0; round < 300; ++round) {
            std::string text;
            // The length, 0 to 119, is drawn once when the loop starts; the draws in the body pick
            // the characters.
            for (std::size_t i = random() % 120; i > 0; --i) text += alphabet[random() % alphabet.size()];
            // Inserts an extra "=" in about a quarter of the texts, at any place including the
            // very end, to cover characters that arrive after the text is over.
            if (random() % 4 == 0) text.insert(random() % (text.size() + 1), "=");
            base64_decode_state state = base64_decode_begin();
            std::vector<unsigned char> out;
            for (char c : text) {
                // Room for a whole group, though one character can finish one byte at most: it
                // brings 6 bits to the fewer than 8 being held.
                unsigned char byte[3];
                std::size_t got = base64_decode_continue(state, &c, 1, byte, k.kernel);
                // Checked before the bytes are copied, so that a wrong count cannot make the
                // insert below read past the array.
                ASSERT_LE(got, 1u);
                out.insert(out.end(), byte, byte + got);
            }
            ASSERT_EQ(out, reference_decode(text)) << "round " << round << ": " << text;
        }
    }
}

// The line the runtime prints for name, as restore lines are written. A NUL
// cannot reach the runtime in a name, so the name ends at the first one.
std::string quoted_line_of(const std::string &name) {
    return printed_by([&] { _report_(name.c_str(), "created", false); });
}

TEST(QuotedName, EscapesQuotesBackslashesAndControlCharacters) {
    // A raw line break or escape byte in a name could split the report or steer a terminal, so
    // control characters and 0x7f are written out. Bytes from 0x80 up pass through, which keeps
    // UTF-8 names readable.
    struct {
        std::string name;
        std::string quoted;
    } cases[] = {
        {"test1.txt", "\"test1.txt\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"", "\"\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"tab\there\r", "\"tab\\there\\r\""},
        {"bell\a", "\"bell\\x07\""},
        {"esc\x1b del\x7f us\x1f", "\"esc\\x1b del\\x7f us\\x1f\""},
        {"caf\xc3\xa9 \x80\xff ~", "\"caf\xc3\xa9 \x80\xff ~\""},  // other bytes as they are
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quoted_line_of(c.name), "[quennate] " + c.quoted + ": created\n");
    }
    // Longer than the line is put together in, escapes included.
    std::string long_name(300, '"'), expected = "[quennate] \"";
    // 300 quotes become 600 characters, so the name has to be put out in several pieces and no
    // escape may be torn or lost between them.
    for (std::size_t i = 0; i < long_name.size(); ++i) expected += "\\\"";
    EXPECT_EQ(quoted_line_of(long_name), expected + "\": created\n");
}

// Restores one file from bytes already in memory, with no base64 and no entry table involved,
// always with the content of test1.txt.
class RecreateFile : public testing::Test {
protected:
    scratch_directory scratch;
    const std::string content = fixture_bytes("test1.txt");

    // The flag and the printed text both have to come out, so the text goes through the reference
    // and is replaced on each call. true means that something was changed.
    bool recreate(const fs::path &target, fs::perms permissions, std::string &output) {
        bool result = false;
        output = printed_by([&] {
            result = _recreate_file_(target, hash_of(content), permissions, data_of(content),
                                     content.size());
        });
        return result;
    }
};

TEST_F(RecreateFile, CreatesMissingFileAndParentsThenChangesNothing) {
    // Three directories above the file are missing, and the line printed below names just the
    // file.
    fs::path target = scratch / "recreated" / "tree" / "subdir" / "nested.txt";
    std::string output;
    // The wanted bits do not allow writing, so the content must get in without reopening the
    // finished file for writing.
    EXPECT_TRUE(recreate(target, fs::perms::owner_read, output));
    EXPECT_EQ(output, "[quennate] \"nested.txt\": created\n");
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(permissions_of(target), fs::perms::owner_read);

    // The same call again finds content and bits right: it returns false and prints nothing.
    EXPECT_FALSE(recreate(target, fs::perms::owner_read, output));
    EXPECT_EQ(output, "");
}

TEST_F(RecreateFile, RepairsOnlyPermissionsWhenContentIsRight) {
    fs::path target = scratch / "test1.txt";
    write_file(target, content, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
    // A rewritten file would be a new inode put under the name, so an equal number shows that the
    // bits were set on the file itself.
    ino_t inode_before = inode_of(target);
    std::string output;
    EXPECT_TRUE(recreate(target, rw_owner, output));
    EXPECT_EQ(output, "[quennate] \"test1.txt\": updated (permissions changed)\n");
    EXPECT_EQ(permissions_of(target), rw_owner);
    EXPECT_EQ(inode_of(target), inode_before) << "the content was rewritten";
}

// A second name of the file may stand outside the directory (a hard link
// planted by someone who can write there): its bits must not change.
TEST_F(RecreateFile, RepairsTheBitsOfAFileWithOtherNamesWithoutTouchingThem) {
    fs::path outside = scratch / "outside" / "victim";
    // The file outside has 0600 and 0644 is wanted. Bits belong to the inode, which both names
    // share, so a plain chmod through the target would open the outside file to others.
    write_file(outside, content, rw_owner);
    fs::path target = scratch / "dir" / "test1.txt";
    fs::create_directories(target.parent_path());
    fs::create_hard_link(outside, target);
    const fs::perms wanted = rw_owner | fs::perms::group_read | fs::perms::others_read;
    std::string output;
    EXPECT_TRUE(recreate(target, wanted, output));
    EXPECT_EQ(output, "[quennate] \"test1.txt\": updated (permissions changed)\n");
    EXPECT_EQ(permissions_of(target), wanted);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(permissions_of(outside), rw_owner);
    // The target's name has left the old inode for a new file, which leaves the outside name as
    // the only link.
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    EXPECT_FALSE(recreate(target, wanted, output));
}

TEST_F(RecreateFile, RewritesChangedContentAndReportsOnlyTheHash) {
    struct {
        const char *what;
        // The first case has the right size and bits, so it can be told apart by its bytes alone;
        // the others already differ in size.
        std::string old_content;
        fs::perms old_permissions;
    } cases[] = {
        {"same size, right bits", std::string(content.size(), 'z'), rw_owner},
        {"other size, right bits", "Modified content", rw_owner},
        {"other size, wrong bits", "Modified content", fs::perms::owner_all},
        {"empty", "", rw_owner},
    };
    for (const auto &c : cases) {
        fs::path target = scratch / "test1.txt";
        write_file(target, c.old_content, c.old_permissions);
        std::string output;
        EXPECT_TRUE(recreate(target, rw_owner, output)) << c.what;
        // The file with wrong bits gives the same line as the rest: once the content is replaced,
        // the bits come with the new file and are not reported on their own.
        EXPECT_EQ(output, "[quennate] \"test1.txt\": updated (hash changed)\n") << c.what;
        EXPECT_EQ(read_file(target), content) << c.what;
        EXPECT_EQ(permissions_of(target), rw_owner) << c.what;
    }
}

TEST_F(RecreateFile, KeepsSpecialBitsAndQuotesTheName) {
    fs::path target = scratch / "odd \"name\" \\ here";
    // Writing to a file or changing its owner can clear the set-uid and set-gid bits on POSIX
    // systems, so they must be right after the last write, not just when the file is made.
    fs::perms bits = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit |
                     fs::perms::owner_all | fs::perms::group_read;
    std::string output;
    EXPECT_TRUE(recreate(target, bits, output));
    EXPECT_EQ(output, "[quennate] \"odd \\\"name\\\" \\\\ here\": created\n");
    EXPECT_EQ(permissions_of(target), bits);
    // The comparison takes in the three special bits as well; a file that lost one would be
    // repaired here and return true.
    EXPECT_FALSE(recreate(target, bits, output));
}

// A link where the file goes is replaced by the file; whatever it points to
// is neither read, written nor chmod'ed, and nothing is created there.
TEST_F(RecreateFile, ReplacesASymbolicLinkInsteadOfFollowingIt) {
    // A relative target is resolved from the directory the link is in, so "../elsewhere" leads
    // from dir to its neighbour.
    struct {
        const char *what;
        std::string link_to;  // relative to the scratch directory, or absolute
    } cases[] = {
        {"link to a file, relative", "../elsewhere/real.txt"},
        {"link to a file, absolute", (scratch / "elsewhere" / "real.txt").string()},
        {"link to a file with the right content", "../elsewhere/right.txt"},
        {"link to a directory", "../elsewhere"},
        {"dangling link", "../elsewhere/new.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path elsewhere = scratch / "elsewhere", link = scratch / "dir" / "link.txt";
        write_file(elsewhere / "real.txt", "old", fs::perms::owner_read);
        // The right content behind a link, with other bits: a restore that followed the link would
        // find just the bits wrong and chmod this file.
        write_file(elsewhere / "right.txt", content, fs::perms::owner_all);
        auto before = tree_image(elsewhere);
        fs::create_directories(link.parent_path());
        fs::create_symlink(c.link_to, link);
        std::string output;
        EXPECT_TRUE(recreate(link, rw_owner, output));
        EXPECT_EQ(output, "[quennate] \"link.txt\": updated (hash changed)\n");
        // symlink_status looks at the name itself; status would follow a link that was left in
        // place and report a regular file all the same.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
        EXPECT_EQ(read_file(link), content);
        EXPECT_EQ(permissions_of(link), rw_owner);
        // Also covers the dangling link: following it would create new.txt here and change the
        // image.
        EXPECT_EQ(tree_image(elsewhere), before);
        EXPECT_FALSE(recreate(link, rw_owner, output));
        // The next case needs the name free, since create_symlink fails where something already
        // exists.
        remove_tree(scratch / "dir");
        remove_tree(elsewhere);
    }
}

TEST_F(RecreateFile, LeavesNoTemporaryFileBehind) {
    fs::path target = scratch / "a" / "file.bin";
    std::string output;
    // The first restore creates the file and the second, after the change, replaces it; putting a
    // file under a free name and under a taken one can leave different things behind.
    recreate(target, rw_owner, output);
    write_file(target, "changed", rw_owner);
    recreate(target, rw_owner, output);
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(target.parent_path()))
        names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
}

TEST_F(RecreateFile, RestoresAReadOnlyTargetItOwns) {
    fs::path target = scratch / "nested.txt";
    // An owner who is not root cannot open a 0400 file for writing, so it has to be replaced
    // through its directory, where the right to write counts.
    write_file(target, "tampered", fs::perms::owner_read);
    std::string output;
    EXPECT_TRUE(recreate(target, fs::perms::owner_read, output));
    EXPECT_EQ(output, "[quennate] \"nested.txt\": updated (hash changed)\n");
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(permissions_of(target), fs::perms::owner_read);
}

TEST_F(RecreateFile, RaisesInsteadOfReportingAFailedWrite) {
    struct {
        const char *what;
        // Run when its case comes up, so each obstacle is made just before the restore that must
        // meet it.
        std::function<fs::path()> make_target;
    } cases[] = {
        {"target is a directory",
         [&] {
             fs::create_directories(scratch / "dir" / "test1.txt");
             return scratch / "dir" / "test1.txt";
         }},
        {"parent is a regular file",
         [&] {
             write_file(scratch / "plain", "x", rw_owner);
             return scratch / "plain" / "test1.txt";
         }},
        {"target is a FIFO",
         [&] {
             // Opening a FIFO for reading waits until someone opens it for writing, so a restore
             // that opened it plainly would hang here instead of raising.
             EXPECT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
             return scratch / "fifo";
         }},
    };
    for (const auto &c : cases) {
        fs::path target = c.make_target();
        std::string output = printed_by([&] {
            try {
                _recreate_file_(target, hash_of(content), rw_owner, data_of(content),
                                content.size());
                ADD_FAILURE() << c.what << ": no error raised";
            } catch (const fs::filesystem_error &error) {
                // The target, or the ancestor that stands in its way.
                std::string named = error.path1().string();
                // An empty path would pass the prefix check below for any target, so it is ruled
                // out first.
                EXPECT_FALSE(named.empty()) << c.what;
                // The named path must be the start of the target's: for the plain file in the way,
                // the error may name either "plain" or "plain/test1.txt".
                EXPECT_EQ(target.string().compare(0, named.size(), named), 0)
                    << c.what << ": " << error.what();
            }
        });
        EXPECT_EQ(output, "") << c.what;
    }
}

TEST_F(RecreateFile, RaisesWhenTheDirectoryIsNotWritable) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere; the unprivileged run covers this";
    fs::path directory = scratch / "locked";
    fs::create_directories(directory);
    // Without the write bit the directory can be entered and listed, but no name can be made in
    // it, neither the file nor a temporary one.
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
    std::string output = printed_by([&] {
        EXPECT_THROW(_recreate_file_(directory / "test1.txt", hash_of(content), rw_owner,
                                     data_of(content), content.size()),
                     fs::filesystem_error);
    });
    EXPECT_EQ(output, "");
    fs::permissions(directory, fs::perms::owner_all);
    // A failed restore must not leave a temporary file either.
    EXPECT_TRUE(fs::is_empty(directory));
}

TEST(RecreateEntries, ProcessesEveryEntryAndCombinesResults) {
    scratch_directory scratch;
    // The columns are the path, the text, its length, the bytes that length promises at 3 for
    // every 4 characters, the hash and the bits. "eA==" promises 3 bytes and holds 1, so the
    // promise is an upper bound and not the size.
    const _entry_ entries[] = {
        {"small.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
        {"sub dir/test2.bin", "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
        {"empty", "", 0, 0, 0xcbf29ce484222325ull, 0644},
    };
    std::string dir = (scratch / "tree").string();
    bool result = false;
    std::string output = printed_by([&] { result = _recreate_entries_(dir, entries, 3); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output,
              "[quennate] \"small.txt\": created\n"
              "[quennate] \"test2.bin\": created\n"
              "[quennate] \"empty\": created\n");
    EXPECT_EQ(read_file(scratch / "tree" / "sub dir" / "test2.bin"),
              fixture_bytes("test2.bin"));
    EXPECT_EQ(permissions_of(scratch / "tree" / "empty"), static_cast<fs::perms>(0644));

    // With one of three files missing, the result is true although two entries need nothing: one
    // change is enough, and a later entry that is right must not reset it.
    fs::remove(scratch / "tree" / "small.txt");
    output = printed_by([&] { result = _recreate_entries_(dir, entries, 3); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"small.txt\": created\n");

    output = printed_by([&] { result = _recreate_entries_(dir, entries, 3); });
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "");
}

TEST(RecreateEntries, TextThatIsNotCleanStillDecidesByContent) {
    // A trailing line break defeats the size guess taken from the padding;
    // the file on disk is right, so nothing may be written or reported.
    scratch_directory scratch;
    // Five characters promise 3 bytes, and with a line break at the end the padding is not where a
    // quick look would find it. The file holds 1 byte, so deciding by that guess would rewrite a
    // file that is right.
    const _entry_ entries[] = {{"small.txt", "eA==\n", 5, 3, 0xaf63f54c86021707ull, 0600}};
    write_file(scratch / "small.txt", "x", rw_owner);
    // Starts as true, so that the false expected below must come from the call.
    bool result = true;
    std::string output =
        printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "");
}


// A hash can be made to collide; the bytes cannot. Each record carries the
// hash of the tampered file, of the same size, standing where it goes: the
// file must still be rewritten, wherever the difference lies.
TEST(RecreateEntries, ContentIsComparedByteByByteNotByItsHash) {
    // 1572869 bytes, 5 more than 1.5 MiB, so the text ends in a padded group and the comparison
    // ends in a short piece.
    const std::string data = random_bytes(1536 * 1024 + 5, 21);  // spans comparison pieces
    const std::string text = quennate::base64_encoded(data);
    // The first and last bytes, the two on either side of 96 KiB, the first after 384 KiB and one
    // in the middle: a piece skipped or compared one byte short would miss one of them.
    const std::size_t differing_at[] = {0, 1, 98303, 98304, 393216, data.size() / 2,
                                        data.size() - 1};
    for (std::size_t at : differing_at) {
        SCOPED_TRACE("differs at byte " + std::to_string(at));
        std::string tampered = data;
        // Flipping one bit changes the byte whatever its value, and leaves the size as it was.
        tampered[at] = static_cast<char>(tampered[at] ^ 0x20);
        scratch_directory scratch;
        const _entry_ entries[] = {{"f.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                    hash_of(tampered), 0600}};
        write_file(scratch / "f.bin", tampered, rw_owner);
        std::string output =
            printed_by([&] { EXPECT_TRUE(_recreate_entries_(scratch.path.string(), entries, 1)); });
        EXPECT_EQ(output, "[quennate] \"f.bin\": updated (hash changed)\n");
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
        EXPECT_TRUE(read_file(scratch / "f.bin") == data);

        // The same trap for the form that takes its bytes from memory, which has no text to decode
        // while comparing.
        write_file(scratch / "g.bin", tampered, rw_owner);
        output = printed_by([&] {
            EXPECT_TRUE(_recreate_file_(scratch / "g.bin", hash_of(tampered), rw_owner,
                                        data_of(data), data.size()));
        });
        EXPECT_EQ(output, "[quennate] \"g.bin\": updated (hash changed)\n");
        EXPECT_TRUE(read_file(scratch / "g.bin") == data);
    }
}

// Text with characters outside the alphabet may promise more bytes than it
// holds; a file of the promised size that begins with the true content is
// still other content.
TEST(RecreateEntries, AFileLongerThanWhatTheTextHoldsIsOtherContent) {
    scratch_directory scratch;
    // Eight characters promise 6 bytes, but the four line breaks give none and the text holds just
    // "xyz". The file has 6 bytes that start with "xyz", so neither its size nor its first bytes
    // give it away; the comparison must notice that the text ended first.
    const _entry_ entries[] = {{"xyz.txt", "eHl6\n\n\n\n", 8, 6, 0, 0600}};
    write_file(scratch / "xyz.txt", "xyzabc", rw_owner);
    std::string output =
        printed_by([&] { EXPECT_TRUE(_recreate_entries_(scratch.path.string(), entries, 1)); });
    EXPECT_EQ(output, "[quennate] \"xyz.txt\": updated (hash changed)\n");
    EXPECT_EQ(read_file(scratch / "xyz.txt"), "xyz");
}

TEST(RecreateEntries, ALargeEntryIsWrittenWholeAcrossDecodingPieces) {
    scratch_directory scratch;
    // 2 bytes over 3 MiB leave an unfinished group at the end, so the last piece has padding, and
    // the promised size is one byte more than the real one.
    std::string data = random_bytes(3 * 1024 * 1024 + 2, 7);
    std::string text = quennate::base64_encoded(data);
    const _entry_ entries[] = {{"big.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                hash_of(data), 0640}};
    bool result = false;
    std::string output =
        printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"big.bin\": created\n");
    EXPECT_TRUE(read_file(scratch / "big.bin") == data);
    EXPECT_EQ(permissions_of(scratch / "big.bin"), static_cast<fs::perms>(0640));
}

TEST(RecreateEntries, ALargeTextWithLineBreaksDecidesByTheTrueContent) {
    // Line breaks make the size guess wrong; the pieces are decoded and
    // written first, and only then is the decision taken again.
    scratch_directory scratch;
    std::string data = random_bytes(2 * 1024 * 1024 + 1, 8);
    std::string clean = quennate::base64_encoded(data);
    std::string text;
    // The text has no padding and 36793 line breaks, so it promises 2124747 bytes for 2097153 real
    // ones, and a file with the right content looks 27594 bytes too short.
    for (std::size_t i = 0; i < clean.size(); i += 76) text += clean.substr(i, 76) + "\n";
    const _entry_ entries[] = {{"wrapped.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                hash_of(data), 0600}};

    write_file(scratch / "wrapped.bin", data, rw_owner);
    bool result = true;
    std::string output =
        printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "");

    // Wrong bits on right content must be reported as bits alone, although the size guess has
    // already spoken for other content.
    write_file(scratch / "wrapped.bin", data, fs::perms::owner_all);
    output = printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"wrapped.bin\": updated (permissions changed)\n");
    EXPECT_EQ(permissions_of(scratch / "wrapped.bin"), rw_owner);

    write_file(scratch / "wrapped.bin", "other", rw_owner);
    output = printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"wrapped.bin\": updated (hash changed)\n");
    EXPECT_TRUE(read_file(scratch / "wrapped.bin") == data);

    // Three walks have passed, one of which needed nothing and one just the bits, so whatever was
    // written before the final decision must be gone again.
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(scratch.path))
        names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"wrapped.bin"});
}

namespace {

// small.txt, sub dir/test2.bin, then a recorded empty directory deep/empty.
const _entry_ tree_entries[] = {
    {"small.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
    {"sub dir/test2.bin", "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
    {"deep/empty", nullptr, 0, 0, 0, 0},
};
// The directory's record counts as an entry like the others. Its text is null, where the empty
// file in an earlier table has a text of no characters.
constexpr std::size_t tree_count = sizeof tree_entries / sizeof tree_entries[0];
const std::string test2_bytes = fixture_bytes("test2.bin");

// Recreates, or with verify verifies, the tree entries below dir.
bool walk(const fs::path &dir, bool verify) {
    // The two results mean opposite things: verifying gives true when all is right, recreating
    // gives true when something had to be changed.
    return verify ? _verify_entries_(dir.string(), tree_entries, tree_count)
                  : _recreate_entries_(dir.string(), tree_entries, tree_count);
}

// true means at least one entry was changed; output then holds a line for each change.
bool recreated(const fs::path &dir, std::string &output) {
    bool result = false;
    output = printed_by([&] { result = walk(dir, false); });
    return result;
}

// true means the tree is as recorded, and output is then expected to be empty.
bool verified(const fs::path &dir, std::string &output) {
    bool result = false;
    output = printed_by([&] { result = walk(dir, true); });
    return result;
}

// Every name below root with its type, permission bits and modification time:
// equal before and after means nothing was touched.
std::vector<std::string> stamps_below(const fs::path &root) {
    std::vector<std::string> stamps;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        // lstat gives a link its own stamp, so a link that was replaced or made anew shows even if
        // it leads to the same place.
        EXPECT_EQ(::lstat(item.path().c_str(), &info), 0);
        // Adding or removing a name changes the directory's time, so even a temporary file that
        // has come and gone leaves a trace. The root itself is not listed, just what is below it.
        stamps.push_back(item.path().string() + " " + std::to_string(info.st_mode) + " " +
                         std::to_string(info.st_mtim.tv_sec) + "." +
                         std::to_string(info.st_mtim.tv_nsec));
    }
    // Directory iteration has no fixed order, so the lists could differ without this although
    // nothing changed.
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

}  // namespace

TEST(RecreateEntries, ReplacesLinksWhereParentDirectoriesGo) {
    struct {
        const char *what;
        // An absolute target cannot be written here, as each case makes its own scratch directory;
        // the empty string asks for it to be filled in.
        std::string link_to;
    } cases[] = {
        {"link to a directory", "../elsewhere"},
        {"link to a directory, absolute", ""},  // filled in below
        {"dangling link", "../elsewhere/missing"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        fs::path elsewhere = scratch / "elsewhere", dir = scratch / "dir";
        // Has the name of an entry below "sub dir", with other content and read-only bits, so a
        // walk going through the link would find this file and replace it.
        write_file(elsewhere / "test2.bin", "keep", fs::perms::owner_read);
        auto before = tree_image(elsewhere);
        fs::create_directories(dir);
        fs::create_symlink(c.link_to.empty() ? elsewhere.string() : c.link_to, dir / "sub dir");
        std::string output;
        EXPECT_TRUE(recreated(dir, output));
        // The real directory made in place of the link gets no line of its own; test2.bin counts
        // as created because that new directory is empty.
        EXPECT_EQ(output,
                  "[quennate] \"small.txt\": created\n"
                  "[quennate] \"test2.bin\": created\n"
                  "[quennate] \"empty\": created\n");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "sub dir")));
        EXPECT_EQ(read_file(dir / "sub dir" / "test2.bin"), test2_bytes);
        EXPECT_EQ(tree_image(elsewhere), before);
        EXPECT_FALSE(fs::exists(elsewhere / "missing"));
    }
}

TEST(RecreateEntries, RecordedDirectoriesAreMadeWithTheirParents) {
    scratch_directory scratch;
    fs::path dir = scratch / "dir";
    std::string output;
    EXPECT_TRUE(recreated(dir, output));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "deep" / "empty")));
    EXPECT_TRUE(fs::is_empty(dir / "deep" / "empty"));
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the directory is expected to have 0755.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(permissions_of(dir / "deep" / "empty"), static_cast<fs::perms>(0777 & ~mask));

    // Present: silent, whatever its bits; a link in its place: a real one.
    fs::permissions(dir / "deep" / "empty", fs::perms::owner_all);
    // The bits were just set to 0700, and the walk leaves them: for a directory of this table,
    // being there is enough.
    EXPECT_FALSE(recreated(dir, output));
    EXPECT_EQ(output, "");
    fs::remove(dir / "deep" / "empty");
    fs::create_directories(scratch / "elsewhere");
    // The target is resolved from dir/deep, two levels below the scratch directory. It leads to a
    // real directory, so a check that followed links would be satisfied.
    fs::create_directory_symlink("../../elsewhere", dir / "deep" / "empty");
    EXPECT_TRUE(recreated(dir, output));
    EXPECT_EQ(output, "[quennate] \"empty\": created\n");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "deep" / "empty")));
    EXPECT_TRUE(fs::is_empty(scratch / "elsewhere"));
}

TEST(RecreateEntries, ANonDirectoryWhereARecordedDirectoryGoesIsAnError) {
    scratch_directory scratch;
    fs::path dir = scratch / "dir";
    std::string output;
    recreated(dir, output);
    fs::remove(dir / "deep" / "empty");
    // A link in this place gives way, but a regular file holds data that the walk would destroy,
    // so it must be left and raised as an error.
    write_file(dir / "deep" / "empty", "data", rw_owner);
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "recreate");
        output = printed_by([&] {
            try {
                walk(dir, verify);
                ADD_FAILURE() << "no error raised";
            } catch (const fs::filesystem_error &error) {
                // The error names the full path of the obstacle, not just the last component that
                // the printed lines show.
                EXPECT_EQ(error.path1(), dir / "deep" / "empty");
            }
        });
        // The two files before it are right, so there is no line at all.
        EXPECT_EQ(output, "");
        EXPECT_EQ(read_file(dir / "deep" / "empty"), "data");
    }
}

TEST(VerifyEntries, ChangesAndCreatesNothing) {
    scratch_directory scratch;
    fs::path dir = scratch / "dir";
    std::string output;
    EXPECT_FALSE(verified(dir, output));
    EXPECT_EQ(output,
              "[quennate] \"small.txt\": would be created\n"
              "[quennate] \"test2.bin\": would be created\n"
              "[quennate] \"empty\": would be created\n");
    // Not even the top directory may be made, although all three entries are reported as missing.
    EXPECT_FALSE(fs::exists(dir));

    recreated(dir, output);
    EXPECT_TRUE(verified(dir, output));
    EXPECT_EQ(output, "");

    // The same size as the recorded "x" and the right bits, so the content alone differs; the next
    // two lines give the other entries their own kind of difference.
    write_file(dir / "small.txt", "y", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir / "sub dir" / "test2.bin", rw_owner);
    fs::remove(dir / "deep" / "empty");
    // Taken after the changes above and before verifying, so the comparison below covers the
    // verification alone.
    auto before = stamps_below(scratch.path);
    EXPECT_FALSE(verified(dir, output));
    EXPECT_EQ(output,
              "[quennate] \"small.txt\": would be updated (hash changed)\n"
              "[quennate] \"test2.bin\": would be updated (permissions changed)\n"
              "[quennate] \"empty\": would be created\n");
    EXPECT_EQ(stamps_below(scratch.path), before);
    EXPECT_EQ(read_file(dir / "small.txt"), "y");
}

TEST(VerifyEntries, ALinkCountsAsWhatRecreationWouldReplace) {
    scratch_directory scratch;
    fs::path dir = scratch / "dir";
    std::string output;
    recreated(dir, output);
    // Right content behind both links, so only replacing them would change anything.
    write_file(scratch / "elsewhere" / "small.txt", "x", rw_owner);
    fs::remove(dir / "small.txt");
    fs::create_symlink("../elsewhere/small.txt", dir / "small.txt");
    // The real directory moves away with its right file in it, and the link then leads there, so
    // reading through the link would find nothing wrong.
    fs::rename(dir / "sub dir", scratch / "elsewhere" / "sub dir");
    fs::create_directory_symlink("../elsewhere/sub dir", dir / "sub dir");
    auto before = stamps_below(scratch.path);
    EXPECT_FALSE(verified(dir, output));
    // test2.bin is "would be created" and not "updated", because a recreation would first put an
    // empty real directory in the link's place. The recorded empty directory is still there and
    // gives no line.
    EXPECT_EQ(output,
              "[quennate] \"small.txt\": would be updated (hash changed)\n"
              "[quennate] \"test2.bin\": would be created\n");
    EXPECT_EQ(stamps_below(scratch.path), before);
}

TEST(VerifyEntries, RaisesWhatRecreationWouldRaise) {
    struct {
        const char *what;
        // Returns void because gtest's ASSERT macros return from the function they are used in,
        // without a value.
        std::function<void(const fs::path &dir)> arrange;
        fs::path named;  // relative to dir
    } cases[] = {
        {"directory where a file goes",
         [](const fs::path &dir) { fs::create_directories(dir / "small.txt" / "x"); }, "small.txt"},
        {"FIFO where a file goes",
         [](const fs::path &dir) {
             fs::create_directories(dir);
             ASSERT_EQ(::mkfifo((dir / "small.txt").c_str(), 0600), 0);
         },
         "small.txt"},
        {"regular file where a parent goes",
         [](const fs::path &dir) { write_file(dir / "sub dir", "in the way", rw_owner); },
         "sub dir"},
        {"dir itself a regular file",
         [](const fs::path &dir) { write_file(dir, "in the way", rw_owner); }, ""},
    };
    for (const auto &c : cases) {
        // Each way starts from its own scratch directory and a fresh obstacle, so what the
        // verification left cannot help or hinder the recreation.
        for (bool verify : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (verify ? ", verify" : ", recreate"));
            scratch_directory scratch;
            fs::path dir = scratch / "dir";
            c.arrange(dir);
            // The lines are captured but not compared: when "sub dir" is in the way, small.txt
            // comes before it and is reported first.
            printed_by([&] {
                try {
                    walk(dir, verify);
                    ADD_FAILURE() << "no error raised";
                } catch (const fs::filesystem_error &error) {
                    // An empty name means dir itself. Joining it would not do, since dir / "" ends
                    // in a slash and compares unequal to dir.
                    EXPECT_EQ(error.path1(), c.named.empty() ? dir : dir / c.named) << error.what();
                }
            });
            if (fs::is_directory(fs::symlink_status(dir))) {
                // "deep/empty" is the last entry, so its missing parent shows that the walk ended
                // at the error and did not go on with the rest.
                EXPECT_FALSE(fs::exists(dir / "deep"));
            }
        }
    }
}

// _list_files_ takes the record type as a template parameter, so the test brings its own plain
// struct to be filled.
struct listed_file {
    std::string path;
    std::uint64_t size;
    unsigned permissions;
};

TEST(ListAndReadEntries, GiveTheFilesAndSkipRecordedDirectories) {
    std::vector<listed_file> files = _list_files_<listed_file>(tree_entries, tree_count);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "small.txt");
    // The decoded size, 1, and not the 3 bytes that the record's length promises.
    EXPECT_EQ(files[0].size, 1u);
    EXPECT_EQ(files[0].permissions, 0600u);
    EXPECT_EQ(files[1].path, "sub dir/test2.bin");
    EXPECT_EQ(files[1].size, 9u);
    EXPECT_EQ(files[1].permissions, 0700u);

    std::string content = "untouched";
    // The table is not in path order, as "deep/empty" comes last, and the lookup must still find
    // each file by its full path.
    EXPECT_TRUE(_read_file_(tree_entries, tree_count, "sub dir/test2.bin", content));
    EXPECT_EQ(content, test2_bytes);
    EXPECT_TRUE(_read_file_(tree_entries, tree_count, "small.txt", content));
    EXPECT_EQ(content, "x");
    // A recorded directory, the parents of entries, an unknown name and the empty name are all no
    // files: the call returns false and must leave the caller's string alone.
    for (const char *absent : {"deep/empty", "deep", "missing", "sub dir", ""}) {
        content = "untouched";
        EXPECT_FALSE(_read_file_(tree_entries, tree_count, absent, content)) << absent;
        EXPECT_EQ(content, "untouched") << absent;
    }
}

TEST(ListAndReadEntries, TextThatIsNotCleanGivesItsTrueSize) {
    // Line breaks make buffer_size and the padding promise too much.
    std::string data = random_bytes(1000, 11), clean = quennate::base64_encoded(data), text;
    // 1000 bytes become 1336 characters on 18 lines, 1372 with the line ends, which promise 1029
    // bytes. The size has to come from the text itself.
    for (std::size_t i = 0; i < clean.size(); i += 76) text += clean.substr(i, 76) + "\r\n";
    const _entry_ entries[] = {
        {"f", text.c_str(), text.size(), text.size() * 3 / 4, hash_of(data), 0644}};
    // at raises an exception if the list comes back empty, where indexing would read past its end.
    EXPECT_EQ(_list_files_<listed_file>(entries, 1).at(0).size, data.size());
    std::string content;
    EXPECT_TRUE(_read_file_(entries, 1, "f", content));
    EXPECT_TRUE(content == data);
}

TEST(RecreateEntries, APathLeavingTheDirectoryIsRefused) {
    scratch_directory scratch;
    const _entry_ entries[] = {
        {"sub/../../escaped.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}};
    // The path goes down one level and up two, so it would end beside dir, within the scratch
    // directory, where the next check looks.
    EXPECT_THROW(_recreate_entries_((scratch / "dir").string(), entries, 1), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(scratch / "escaped.txt"));
    // The refusal must come before any directory is made, so neither dir nor the "sub" in the path
    // may appear.
    EXPECT_FALSE(fs::exists(scratch / "dir"));
}

// Lowers this process's soft file-size limit for the test's duration.
struct file_size_limit {
    // Keeps the limits found at the start for the destructor to put back, also when the test
    // leaves early. The limit holds for the whole process, so nothing else may write larger files
    // meanwhile.
    rlimit saved{};
    explicit file_size_limit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Copying keeps the hard limit as it is; an unprivileged process may raise its soft limit
        // again up to the hard one, but could not undo a lowered hard limit.
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~file_size_limit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
};

TEST(RecreateEntries, AFileOverTheSizeLimitIsRefusedBeforeAnythingIsWritten) {
    scratch_directory scratch;
    std::string data = random_bytes(10000, 12), text = quennate::base64_encoded(data);
    const _entry_ entries[] = {{"sub/big.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                hash_of(data), 0600}};
    // Makes dir before the limit is lowered and gives it one known file, so that anything the
    // refused walks add can be counted.
    write_file(scratch / "dir" / "keep.txt", "keep", rw_owner);
    // Verifying must raise the same error as recreating, although it would never write the file.
    for (auto walk : {_recreate_entries_, _verify_entries_}) {
        SCOPED_TRACE(walk == _verify_entries_ ? "verify" : "recreate");
        // One byte too small for the file. Writing beyond the limit raises SIGXFSZ, which by
        // default ends the process, so the size has to be checked before the first write.
        file_size_limit limit(data.size() - 1);
        std::string output = printed_by([&] {
            try {
                walk((scratch / "dir").string(), entries, 1);
                ADD_FAILURE() << "no error raised";
            } catch (const fs::filesystem_error &error) {
                EXPECT_EQ(error.code(), std::errc::file_too_large);
                EXPECT_EQ(error.path1(), scratch / "dir" / "sub" / "big.bin");
                EXPECT_NE(std::string(error.what()).find("File too large"), std::string::npos);
            }
        });
        EXPECT_EQ(output, "");
        // Just keep.txt: no directory and no temporary file has been added.
        EXPECT_EQ(tree_image(scratch / "dir").size(), 1u);
        EXPECT_FALSE(fs::exists(scratch / "dir" / "sub"));
    }
    {
        // The text promises 10002 bytes for 10000, so a check against the promised size would
        // refuse a file that fits.
        file_size_limit limit(data.size());  // exactly the size fits
        EXPECT_TRUE(_recreate_entries_((scratch / "dir").string(), entries, 1));
        EXPECT_TRUE(read_file(scratch / "dir" / "sub" / "big.bin") == data);
    }
}

// Where the filesystem has no unnamed temporary files, a named one is put in
// place the same way and leaves nothing behind; an unnamed one is linked by
// its descriptor or, where the kernel refuses that, through /proc.
TEST(Temporaries, NamedAndUnnamedArePutInPlaceWithoutLeftovers) {
    scratch_directory scratch;
    // Temporaries are made and put in place relative to this descriptor, so it stays open through
    // all the runs.
    int dir = ::open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    const unsigned char bytes[] = {'n', 'e', 'w'};
    enum class kind { named, by_descriptor, through_proc };
    for (kind way : {kind::named, kind::by_descriptor, kind::through_proc}) {
        // A hard link can be made just where the name is free, while a rename replaces what is
        // there, so a taken name is a case of its own for each kind of temporary.
        for (bool target_missing : {true, false}) {
            SCOPED_TRACE(std::string(way == kind::named           ? "named"
                                     : way == kind::by_descriptor ? "unnamed, by descriptor"
                                                                  : "unnamed, through /proc") +
                         (target_missing ? ", target missing" : ", target there"));
            if (!target_missing) write_file(scratch / "target", "old", rw_owner);
            _tree_ tree(scratch.path.string());
            // Set before the first attempt, so the way through /proc is taken even where linking
            // by descriptor would have worked.
            tree.link_by_proc = way == kind::through_proc;
            _temporary_ temporary;
            if (way == kind::named)
                temporary.file = _descriptor_(_named_temporary_(dir, temporary.name));
            else
                temporary.file = _descriptor_(_unnamed_temporary_(dir));
            // errno still belongs to the failed open as long as no other call comes between;
            // without a descriptor the rest of the run would mean nothing.
            ASSERT_GE(temporary.file.fd, 0) << std::strerror(errno);
            // An unnamed temporary leaves the name empty, which is how the two kinds are told
            // apart from here on.
            EXPECT_EQ(temporary.name[0] == '\0', way != kind::named);
            ASSERT_TRUE(_write_all_(temporary.file.fd, bytes, sizeof bytes));
            EXPECT_EQ(_put_in_place_(tree, dir, temporary, "target", target_missing), 0);
            // Once in place, the temporary has no name of its own left, so a later cleanup has
            // nothing to remove.
            EXPECT_STREQ(temporary.name, "");
            EXPECT_EQ(read_file(scratch / "target"), "new");
            std::vector<std::string> names;
            for (const auto &item : fs::directory_iterator(scratch.path))
                names.push_back(item.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"target"});
            // Frees the name, so the next run with a missing target really starts without one.
            fs::remove(scratch / "target");
        }
    }
    ::close(dir);
}
