// SHA-256 (FIPS 180-4), for a raw unit's data file: its digest stands in
// the data source's text, so compiler caches and remote compilers that key
// on the text key on the bytes the assembler brings in; a 64-bit hash would
// let anyone who can write the data file pick one that collides.
#include "generator.hpp"

#include <bit>
#include <cstring>

namespace quennate {

namespace {

// Computes a SHA-256 digest of text that arrives in pieces. add tops up the block held in
// pending_, passes each full 64-byte block to add_block, which folds it into state_, and keeps the
// remainder for the next call. hex pads that remainder and returns the digest as text. Pieces must
// come in order, but where they are cut does not change the result.
constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

std::uint32_t big_endian_word(const unsigned char *bytes) {
    // Each byte is widened before the shift: promoted to a signed int, a byte of 0x80 or more
    // would not fit when shifted by 24.
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

}  // namespace

void sha256::add(std::string_view text) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t count = text.size();
    total_ += count;
    // With 10 bytes held and 100 arriving, 54 complete the block and the other 46 become the new
    // remainder.
    if (pending_size_ > 0) {
        std::size_t take = std::min(count, sizeof pending_ - pending_size_);
        std::memcpy(pending_ + pending_size_, bytes, take);
        pending_size_ += take;
        bytes += take;
        count -= take;
        // Going on from here would set pending_size_ to 0 and lose the bytes held so far.
        if (pending_size_ < sizeof pending_) return;
        add_block(pending_);
        pending_size_ = 0;
    }
    for (; count >= sizeof pending_; bytes += sizeof pending_, count -= sizeof pending_) add_block(bytes);
    std::memcpy(pending_, bytes, count);
    // At most 63 here, so hex has room for its 0x80 byte.
    pending_size_ = count;
}

void sha256::add_block(const unsigned char *block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = big_endian_word(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4], f = state_[5],
                  g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                           round_constants[i] + w[i];
        std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Moved from h down to a, so each variable takes its neighbour's value from before this
        // round.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Added to the old state, not stored over it, so the digest depends on every earlier block.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

std::string sha256::hex() const {
    // The padding on a copy, so that more may still be added to this one.
    sha256 last = *this;
    const std::uint64_t bits = total_ * 8;
    unsigned char tail[sizeof pending_ * 2] = {};
    // The 0x80 byte and the 8-byte length need 9 bytes: 55 held bytes still fit one block, 56 need
    // a second.
    std::size_t length = pending_size_ < 56 ? 64 : 128;
    std::memcpy(tail, pending_, pending_size_);
    tail[pending_size_] = 0x80;
    // The length goes last, high byte first: for 3 bytes of text, bits is 24 and tail[63] becomes
    // 0x18.
    for (int i = 0; i < 8; ++i) tail[length - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    last.add_block(tail);
    if (length == 128) last.add_block(tail + 64);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Eight digits a word, highest first, so leading zeros stay.
    for (std::uint32_t word : last.state_)
        for (int shift = 28; shift >= 0; shift -= 4) text += digits[(word >> shift) & 0xf];
    return text;
}

}  // namespace quennate
