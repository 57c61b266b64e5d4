// The digest that names a unit's inline namespace. Not for security: it
// tells apart units that differ by accident, so it must be fast next to
// writing the text (four independent multiply chains, eight bytes a step)
// and the same on every machine (words read as little-endian).
#include "generator.hpp"

#include <bit>
#include <cstdio>
#include <cstring>

namespace quennate {

namespace {

constexpr std::uint64_t multiplier_a = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t multiplier_b = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t multiplier_c = 0x165667b19e3779f9ull;

std::uint64_t little_endian_word(const unsigned char *bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

std::uint64_t step(std::uint64_t lane, std::uint64_t word) {
    return std::rotl(lane + word * multiplier_b, 31) * multiplier_a;
}

std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 33;
    h *= multiplier_b;
    h ^= h >> 29;
    h *= multiplier_c;
    return h ^ (h >> 32);
}

}  // namespace

void text_digest::add(std::string_view text) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t count = text.size();
    total_ += count;
    if (pending_size_ > 0) {
        std::size_t take = std::min(count, sizeof pending_ - pending_size_);
        std::memcpy(pending_ + pending_size_, bytes, take);
        pending_size_ += take;
        bytes += take;
        count -= take;
        if (pending_size_ < sizeof pending_) return;
        add_block(pending_);
        pending_size_ = 0;
    }
    for (; count >= sizeof pending_; bytes += sizeof pending_, count -= sizeof pending_) add_block(bytes);
    std::memcpy(pending_, bytes, count);
    pending_size_ = count;
}

void text_digest::add_block(const unsigned char *block) {
    for (int i = 0; i < 4; ++i) lanes_[i] = step(lanes_[i], little_endian_word(block + 8 * i));
}

std::string text_digest::hex() const {
    std::uint64_t h = total_ * multiplier_c;
    for (int i = 0; i < 4; ++i) h = (h ^ step(0, lanes_[i])) * multiplier_a + multiplier_c;
    std::size_t i = 0;
    for (; i + 8 <= pending_size_; i += 8) h = std::rotl(h ^ step(0, little_endian_word(pending_ + i)), 27) * multiplier_a;
    for (; i < pending_size_; ++i) h = std::rotl(h ^ (pending_[i] * multiplier_c), 11) * multiplier_a;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(avalanche(h)));
    return text;
}

}  // namespace quennate
