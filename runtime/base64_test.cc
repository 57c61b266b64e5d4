#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base64_decode.hpp"
#include "fnv1a.hpp"
#include "generator.hpp"

#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::fixture_bytes;
using test_support::random_bytes;
namespace fs = std::filesystem;

namespace {

#if defined(QUENNATE_BASE64_BLOCKS) && defined(QUENNATE_BASE64_X86)
// The 16-character blocks AArch64 runs, here on x86-64 (with AVX2 enabled
// for this function only, as the runtime's vector code is).
__attribute__((target("avx2"))) std::size_t sixteen_character_blocks(
    const unsigned char *in, std::size_t i, std::size_t text_length, unsigned char *out,
    std::size_t &count) {
    i = base64_decode_clean_blocks<base64_u8x16>(in, i, text_length, out, count);
    return base64_decode_clean_groups(in, i, text_length, out, count);
}
#endif

struct named_kernel {
    const char *name;
    base64_groups_kernel kernel;
};

// Every decoding kernel this machine can run, the portable one first.
std::vector<named_kernel> kernels_here() {
    std::vector<named_kernel> kernels{{"portable", base64_decode_clean_groups}};
#if defined(QUENNATE_BASE64_BLOCKS) && defined(QUENNATE_BASE64_X86)
    if (__builtin_cpu_supports("avx2")) {
        kernels.push_back({"avx2", base64_decode_clean_groups_avx2});
        kernels.push_back({"16-character blocks", sixteen_character_blocks});
    }
#elif defined(QUENNATE_BASE64_BLOCKS)
    kernels.push_back({"neon", base64_decode_clean_groups_neon});
#endif
    return kernels;
}

// Output areas of exactly the size the caller promises, followed by guard
// bytes that must stay untouched.
constexpr std::size_t guard_size = 64;
constexpr unsigned char guard_byte = 0xA5;

std::vector<unsigned char> guarded_area(std::size_t size) {
    return std::vector<unsigned char>(size + guard_size, guard_byte);
}

bool guard_intact(const std::vector<unsigned char> &area) {
    return std::all_of(area.end() - static_cast<std::ptrdiff_t>(guard_size), area.end(),
                       [](unsigned char byte) { return byte == guard_byte; });
}

// The whole text decoded with the given kernel (by default the one the
// runtime picks) into a buffer that ends right after the last byte the rule
// gives, so that any store past it shows.
std::vector<unsigned char> decode(const std::string &text,
                                  base64_groups_kernel kernel = base64_chosen_kernel()) {
    const std::size_t produced = reference_decode(text).size();
    std::vector<unsigned char> out = guarded_area(produced);
    base64_decode_state state = base64_decode_begin();
    std::size_t length = base64_decode_continue(state, text.data(), text.size(), out.data(), kernel);
    EXPECT_TRUE(guard_intact(out)) << "written past the end: " << text;
    EXPECT_EQ(state.count, length);
    if (kernel == base64_chosen_kernel()) {  // the one-shot entry point agrees
        std::vector<unsigned char> again = guarded_area(produced);
        std::size_t again_length = 12345;
        base64_decode(text.data(), text.size(), again.data(), &again_length);
        EXPECT_EQ(again_length, length);
        EXPECT_TRUE(guard_intact(again)) << "written past the end: " << text;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length),
                               again.begin()));
    }
    out.resize(length);
    return out;
}

}  // namespace

TEST(Fnv1a64, KnownValues) {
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
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::uint64_t h = fnv1a_64_continue(fnv1a_64_offset_basis, text.data(), cut);
        EXPECT_EQ(fnv1a_64_continue(h, text.data() + cut, text.size() - cut), hash_of(text));
    }
}

TEST(Base64Decode, Cases) {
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
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(out[0], 0x78);
}

// The runtime's choice can be checked against the CPU: on a machine with the
// vector path, a fallback to the portable one would go unseen otherwise.
TEST(Base64Decode, PicksTheVectorKernelWhereTheMachineHasOne) {
#if defined(QUENNATE_BASE64_X86)
    base64_groups_kernel expected = __builtin_cpu_supports("avx2")
                                        ? base64_decode_clean_groups_avx2
                                        : base64_decode_clean_groups;
#elif defined(__aarch64__)
    base64_groups_kernel expected = base64_decode_clean_groups_neon;
#else
    base64_groups_kernel expected = base64_decode_clean_groups;
#endif
    EXPECT_EQ(base64_chosen_kernel(), expected);
}

// Vector blocks decode only while whole blocks are clean: they stop at the
// block holding the first other character, or at the last whole block.
template <class Bytes>
void expect_blocks_stop_at_the_first_unclean_block() {
    const std::size_t width = sizeof(Bytes);
    const std::string clean = quennate::base64_encoded(random_bytes(75, 5));  // 100 characters
    struct {
        std::size_t length;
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
        const std::size_t stop = std::min(c.first_other / width, c.length / width) * width;
        std::vector<unsigned char> out = guarded_area(stop / 4 * 3);
        std::size_t count = 0;
        std::size_t at = base64_decode_clean_blocks<Bytes>(data_of(text), 0, text.size(), out.data(), count);
        EXPECT_EQ(at, stop);
        EXPECT_EQ(count, stop / 4 * 3);
        EXPECT_TRUE(guard_intact(out));
        out.resize(count);
        EXPECT_EQ(out, reference_decode(text.substr(0, stop)));
    }
}

TEST(Base64Decode, VectorBlocksStopAtTheFirstBlockThatIsNotClean) {
#if defined(QUENNATE_BASE64_BLOCKS) && defined(QUENNATE_BASE64_X86)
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
    const std::string hostile("\n\r\t =-_.!*\x80\xff\0", 13);  // the NUL too
    for (const named_kernel &k : kernels_here()) {
        SCOPED_TRACE(k.name);
        std::mt19937 random(20261220);
        for (int round = 0; round < 3000; ++round) {
            std::size_t length = random() % 300;
            // A quarter of the texts clean, the others some almost clean.
            int hostile_per_mille = round % 4 == 0 ? 0 : static_cast<int>(random() % 60);
            std::string text;
            for (std::size_t i = 0; i < length; ++i) {
                if (static_cast<int>(random() % 1000) < hostile_per_mille)
                    text += hostile[random() % hostile.size()];
                else
                    text += clean[random() % clean.size()];
            }
            ASSERT_EQ(decode(text, k.kernel), reference_decode(text)) << "round " << round << ": " << text;
        }
    }
}

// Any byte at any place of a long clean run: the vector path must treat
// exactly the alphabet as clean, and stop for everything else.
TEST(Base64Decode, AgreesWithPerCharacterRuleForEveryByteAnywhereInACleanRun) {
    const std::string clean = quennate::base64_encoded(random_bytes(54, 6));  // 72 characters
    for (const named_kernel &k : kernels_here()) {
        SCOPED_TRACE(k.name);
        for (int byte = 0; byte < 256; ++byte) {
            for (std::size_t at = 0; at < clean.size(); ++at) {
                std::string text = clean;
                text[at] = static_cast<char>(byte);
                ASSERT_EQ(decode(text, k.kernel), reference_decode(text))
                    << "byte " << byte << " at " << at;
            }
        }
    }
}

TEST(Base64Decode, PieceByPieceEqualsOneShotWhereverTheTextIsSplit) {
    const std::string encoded = quennate::base64_encoded(random_bytes(130, 7));  // 176 characters
    std::string lines;  // line breaks every 76 characters
    for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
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
            for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                // Each piece gets its own area, ending right after the bytes
                // it gives: those of the first cut characters, then the rest.
                const std::size_t first_size = reference_decode(text.substr(0, cut)).size();
                base64_decode_state state = base64_decode_begin();
                std::vector<unsigned char> first = guarded_area(first_size);
                std::size_t got = base64_decode_continue(state, text.data(), cut, first.data(), k.kernel);
                EXPECT_EQ(got, first_size) << text << " cut at " << cut;
                std::vector<unsigned char> second = guarded_area(whole.size() - first_size);
                std::size_t more = base64_decode_continue(state, text.data() + cut, text.size() - cut,
                                                          second.data(), k.kernel);
                EXPECT_EQ(more, whole.size() - first_size) << text << " cut at " << cut;
                EXPECT_TRUE(guard_intact(first) && guard_intact(second)) << text << " cut at " << cut;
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
            for (std::size_t i = random() % 120; i > 0; --i) text += alphabet[random() % alphabet.size()];
            if (random() % 4 == 0) text.insert(random() % (text.size() + 1), 1, '=');
            base64_decode_state state = base64_decode_begin();
            std::vector<unsigned char> out;
            for (char c : text) {
                unsigned char byte[3];
                std::size_t got = base64_decode_continue(state, &c, 1, byte, k.kernel);
                ASSERT_LE(got, 1u);
                out.insert(out.end(), byte, byte + got);
            }
            ASSERT_EQ(out, reference_decode(text)) << "round " << round << ": " << text;
        }
    }
}
