// The restore lines: [quennate] "NAME": OUTCOME on standard output, the name
// in quoted form.
#ifndef QUENNATE_RUNTIME_REPORT_HPP
#define QUENNATE_RUNTIME_REPORT_HPP

#include <cstddef>  // std::size_t
#include <cstdio>   // the lines go to stdout
#include <cstring>  // memcpy, strlen

#include <stdio.h>  // flockfile, fileno: the line written whole, in order

#include "posix_file.hpp"

namespace quennate_runtime {
namespace {

// A restore line being put together, whole, so that it goes out in one
// write(): lines of threads or processes that share the stream never mix
// (a pipe keeps each write of up to 4 KiB whole). A line longer than the
// room here, a name of many escapes, is put together on the heap.
struct restore_line {
    char room[512];
    char *text = room;
    std::size_t used = 0;
    explicit restore_line(std::size_t length) {
        if (length > sizeof room) text = new char[length];
    }
    restore_line(const restore_line &) = delete;
    restore_line &operator=(const restore_line &) = delete;
    ~restore_line() {
        if (text != room) delete[] text;
    }
    void put(const char *piece, std::size_t length) {
        std::memcpy(text + used, piece, length);
        used += length;
    }
    // To stdout, which std::cout shares unless the program turned that off:
    // what the caller put there before goes first, and no other thread's
    // output can come between.
    void send() {
        flockfile(stdout);
        std::fflush(stdout);
        write_all(fileno(stdout), reinterpret_cast<const unsigned char *>(text), used);
        funlockfile(stdout);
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
    char piece[4];
    // At most four characters for each of the name's.
    restore_line line(25 + std::strlen(outcome) + 4 * std::strlen(name));
    line.put("[quennate] \"", 12);
    for (; *name; ++name) line.put(piece, escaped_character(*name, piece));
    line.put("\": ", 3);
    if (would_be) line.put("would be ", 9);
    line.put(outcome, std::strlen(outcome));
    line.put("\n", 1);
    line.send();
}

}  // namespace
}  // namespace quennate_runtime

#endif
