// A name as the restore lines show it, on every system: a backslash before
// " and \\, control characters escaped, so that a name can never break its
// line or forge another. The generator's listings use the same rule.
#ifndef QUENNATE_RUNTIME_QUOTED_NAME_HPP
#define QUENNATE_RUNTIME_QUOTED_NAME_HPP

#include <cstddef>  // std::size_t

namespace quennate_runtime {
namespace {

// One character of a name as the quoted form shows it, written to out;
// returns its length.
inline std::size_t escaped_character(char c, char (&out)[4]) {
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

}  // namespace
}  // namespace quennate_runtime

#endif
