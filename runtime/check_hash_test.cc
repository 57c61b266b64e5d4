#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "check_hash.hpp"

#include "test_support.hpp"

using namespace quennate_runtime;

namespace {

std::uint64_t check_hash_of(const std::string &bytes) { return check_hash(bytes.data(), bytes.size()); }

std::string counting_bytes(std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(i * 7 + 3);
    return bytes;
}

}  // namespace

// Recorded by the generator and checked by units built elsewhere: the values
// are fixed, whatever the machine (empty, a tail alone, one word, one whole
// block, blocks with a tail of words and bytes).
TEST(CheckHash, GivesTheFixedValues) {
    const struct {
        std::string bytes;
        std::uint64_t hash;
    } cases[] = {
        {"", 0x8fff8e07fe134876ull},
        {"a", 0x2eca2d839574158eull},
        {"abcdefgh", 0xd9810be91fac289full},
        {"0123456789abcdef0123456789abcdef", 0x6a16fb4bdd5d1c4dull},
        {std::string(100, 'x'), 0x11b2fafd6bca96ddull},
        {counting_bytes(1000), 0x0af72460bf0ee50cull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_hash_of(c.bytes), c.hash) << "of " << c.bytes.size() << " bytes";
}

// The writer feeds pieces of any size (multiples of 3 from decoding, or
// whatever is left): however the bytes are cut, the hash is the whole's.
TEST(CheckHash, InPiecesGivesTheHashOfTheWhole) {
    std::mt19937_64 random(7);
    for (std::size_t length : {0, 1, 31, 32, 33, 95, 96, 1000, 65537}) {
        const std::string bytes = test_support::random_bytes(length, static_cast<unsigned>(length) + 1);
        const std::uint64_t whole = check_hash_of(bytes);
        for (int round = 0; round < 20; ++round) {
            check_hash_state state;
            std::string pieces;
            for (std::size_t at = 0; at < length;) {
                std::size_t piece = round % 2 ? 3 * (random() % 40) : random() % 100;
                if (piece > length - at) piece = length - at;
                check_hash_continue(state, bytes.data() + at, piece);
                pieces += std::to_string(piece) + " ";
                at += piece;
            }
            check_hash_continue(state, bytes.data(), 0);
            EXPECT_EQ(check_hash_finish(state), whole) << length << " bytes in pieces of " << pieces;
        }
    }
}

// Each byte changed anywhere (in a whole block or in the tail), and each
// length of the same bytes, gives a hash of its own.
TEST(CheckHash, AnyChangeGivesAnotherHash) {
    const std::string bytes = test_support::random_bytes(77, 5);
    const std::uint64_t original = check_hash_of(bytes);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        EXPECT_NE(check_hash_of(changed), original) << "byte " << at;
    }
    for (std::size_t length = 0; length < bytes.size(); ++length)
        EXPECT_NE(check_hash_of(bytes.substr(0, length)), original) << length << " bytes";
    EXPECT_NE(check_hash_of(std::string(64, '\0')), check_hash_of(std::string(65, '\0')));
}
