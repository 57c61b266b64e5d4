#include "generator.hpp"

#include <algorithm>

namespace quennate {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::size_t encode_base64(const unsigned char *in, std::size_t count, char *out) {
    char *start = out;
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        std::uint32_t group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
    }
    if (i < count) {
        std::uint32_t group = std::uint32_t(in[i]) << 16;
        if (i + 1 < count) group |= std::uint32_t(in[i + 1]) << 8;
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = i + 1 < count ? alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    return static_cast<std::size_t>(out - start);
}

std::string base64_encoded(std::string_view bytes) {
    std::string text(bytes.size() / 3 * 4 + 4, '\0');
    text.resize(encode_base64(reinterpret_cast<const unsigned char *>(bytes.data()),
                              bytes.size(), text.data()));
    return text;
}

namespace {

// Between two pieces: a new one goes on its own line, lined up under the first.
constexpr std::string_view piece_break = "\"\n         \"";

}  // namespace

void literal_pieces::start() { out_("\""); }

void literal_pieces::add(std::string_view base64) {
    while (!base64.empty()) {
        if (in_piece_ == piece_limit) {
            out_(piece_break);
            in_piece_ = 0;
        }
        std::size_t take = std::min(base64.size(), piece_limit - in_piece_);
        out_(base64.substr(0, take));
        base64.remove_prefix(take);
        in_piece_ += take;
    }
}

void literal_pieces::finish() { out_("\""); }

std::uintmax_t literal_pieces::size_for(std::uintmax_t base64_length) {
    std::uintmax_t breaks = base64_length == 0 ? 0 : (base64_length - 1) / piece_limit;
    return 2 + base64_length + breaks * piece_break.size();
}

}  // namespace quennate
