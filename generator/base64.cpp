/*
 * Turns bytes into padded base64 and lays long texts out as C++ string literals short enough to
 * compile. A literal_pieces is driven in order: start writes the opening quote, add may be called
 * repeatedly with chunks of any length, and finish writes the closing quote. Its counters carry
 * over between add calls, so the cuts depend on the total text and not on how it was chunked.
 * runs_for and size_for predict that output from the length alone and must change together with
 * add.
 */
#include "generator.hpp"

#include <algorithm>

#include "stored_table.hpp"

namespace quennate {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::size_t encode_base64(const unsigned char *in, std::size_t count, char *out) {
    char *start = out;
    std::size_t i = 0;
    // Written as i + 3 <= count because count - 3 would wrap around for inputs under three bytes.
    for (; i + 3 <= count; i += 3) {
        std::uint32_t group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
    }
    // One or two bytes are left, padded with zero bits: "M" (0x4D) gives indices 19 and 16, so
    // "TQ==", while "Ma" gives "TWE=".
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
    // Room for the worst case, then cut to what was written: 3 bytes reserve 8 characters and use
    // 4, while 4 bytes need all 8.
    std::string text(bytes.size() / 3 * 4 + 4, '\0');
    text.resize(encode_base64(reinterpret_cast<const unsigned char *>(bytes.data()),
                              bytes.size(), text.data()));
    return text;
}

namespace {

// Between two pieces: a new one goes on its own line, lined up under the first.
constexpr std::string_view piece_break = "\"\n         \"";
// Between two runs: the next row of the column.
constexpr std::string_view run_break = "\",\n    \"";

static_assert(piece_limit == quennate_runtime::text_piece_characters &&
                  pieces_per_run * piece_limit == quennate_runtime::text_run_characters &&
                  run_limit == quennate_runtime::run_bytes,
              "the generator cuts texts where the runtime reads them");
static_assert(piece_limit % 4 == 0, "runs of whole groups");

}  // namespace

void literal_pieces::start() { out_("\""); }

void literal_pieces::add(std::string_view base64) {
    while (!base64.empty()) {
        // The break is written only when another character follows, so a text ending exactly at a
        // limit leaves no empty piece or run behind.
        if (in_piece_ == piece_limit) {
            if (pieces_ == pieces_per_run) {
                out_(run_break);
                pieces_ = 1;
                ++runs_;
            } else {
                out_(piece_break);
                ++pieces_;
            }
            in_piece_ = 0;
        }
        std::size_t take = std::min(base64.size(), piece_limit - in_piece_);
        out_(base64.substr(0, take));
        base64.remove_prefix(take);
        in_piece_ += take;
    }
}

void literal_pieces::finish() { out_("\""); }

std::uintmax_t literal_pieces::runs_for(std::uintmax_t base64_length) {
    constexpr std::uintmax_t run_characters = pieces_per_run * piece_limit;
    // Subtracting 1 first keeps an exactly full run at 1; one more character makes 2. Empty text
    // still counts as one run, the bare pair of quotes.
    return base64_length == 0 ? 1 : (base64_length - 1) / run_characters + 1;
}

std::uintmax_t literal_pieces::size_for(std::uintmax_t base64_length) {
    // Counts the breaks of both kinds; those between runs are then taken out and added at their
    // own length.
    std::uintmax_t breaks = base64_length == 0 ? 0 : (base64_length - 1) / piece_limit;
    std::uintmax_t run_breaks = runs_for(base64_length) - 1;
    return 2 + base64_length + (breaks - run_breaks) * piece_break.size() + run_breaks * run_break.size();
}

std::string in_literal_pieces(std::string_view literal) {
    // Each escape (a backslash and what follows: one character, or three
    // octal digits) is one byte of the string; so is every other character.
    std::string pieces = "\"";
    std::size_t bytes = 0;
    for (std::size_t i = 1; i + 1 < literal.size();) {
        std::size_t length = 1;
        if (literal[i] == '\\') {
            length = 2;
            // Takes up to three octal digits, stopping before the closing quote: \0123 is the
            // escape \012 and then a plain 3. Cutting inside an escape would change the bytes.
            while (length < 4 && i + length + 1 < literal.size() && literal[i + 1] >= '0' &&
                   literal[i + 1] <= '7' && literal[i + length] >= '0' && literal[i + length] <= '7')
                ++length;
        }
        // The limit counts bytes of the string, not source characters, so a piece full of octal
        // escapes is up to four times as long in the source.
        if (bytes == piece_limit) {
            pieces += piece_break;
            bytes = 0;
        }
        pieces.append(literal.substr(i, length));
        ++bytes;
        i += length;
    }
    return pieces + "\"";
}

}  // namespace quennate
