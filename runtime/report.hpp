// The restore lines: [quennate] "NAME": OUTCOME on standard output, the name
// in quoted form.
#ifndef QUENNATE_RUNTIME_REPORT_HPP
#define QUENNATE_RUNTIME_REPORT_HPP

#include <cstddef>  // std::size_t
#include <cstdio>   // the lines go to stdout
#include <cstring>  // strlen

namespace quennate_runtime {
namespace {

// A restore line being put together; it goes to stdout, which std::cout
// shares unless the program turned that off, so the lines stay in order with
// the caller's own output.
struct restore_line {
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

// Prints [quennate] "NAME": OUTCOME, with "would be " before the outcome
// when only verifying.
inline void report(const char *name, const char *outcome, bool would_be) {
    restore_line line;
    line.put("[quennate] \"", 12);
    for (; *name; ++name) {
        char piece[4];
        line.put(piece, escaped_character(*name, piece));
    }
    line.put("\": ", 3);
    if (would_be) line.put("would be ", 9);
    line.put(outcome, std::strlen(outcome));
    line.put("\n", 1);
    line.flush();
}

}  // namespace
}  // namespace quennate_runtime

#endif
