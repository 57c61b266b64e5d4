// The restore lines: [quennate] "NAME": OUTCOME on standard output, the name
// in quoted form.
#ifndef QUENNATE_RUNTIME_REPORT_HPP
#define QUENNATE_RUNTIME_REPORT_HPP

#include <cstddef>  // std::size_t
#include <cstdio>   // the lines go to stdout
#include <cstring>  // memcpy, strlen

#include <stdio.h>  // flockfile, fileno: the line written whole, in order
#if defined(__linux__) && defined(__has_include)
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>  // __fbufsize, __fpending: the room left in stdout's buffer
#endif
#endif

#include "posix_file.hpp"
#include "quoted_name.hpp"

namespace quennate_runtime {
namespace {

// How many bytes of restore lines stdout's buffer may hold before they go
// out: a pipe keeps each write of up to this many whole, so lines of
// processes sharing one never mix.
constexpr std::size_t whole_write_bytes = 4096;

// Whether a line of length bytes can go through stdio's buffer and still
// leave in a write of whole lines: it fits in the room the buffer has left
// (after a flush when it would not), so the stream never writes part of it
// with its next flush. Where the stream's buffer cannot be asked about,
// every line goes in a write of its own.
#if defined(__linux__) && defined(__has_include)
#if __has_include(<stdio_ext.h>)
#define QUENNATE_STREAM_ROOM_KNOWN 1
#endif
#endif
#ifdef QUENNATE_STREAM_ROOM_KNOWN
inline bool fits_in_stream(std::size_t length) {
    // No buffer yet: the stream makes one of the file's block size, which
    // is never below 512 bytes.
    std::size_t room = __fbufsize(stdout) == 0 ? 512 : __fbufsize(stdout);
    if (room > whole_write_bytes) room = whole_write_bytes;
    if (length > room || __fbufsize(stdout) == 1) return false;  // 1: unbuffered
    if (__fpending(stdout) + length > room) std::fflush(stdout);
    return true;
}
#else
inline bool fits_in_stream(std::size_t) { return false; }
#endif
#undef QUENNATE_STREAM_ROOM_KNOWN

// A restore line being put together, whole, so that it goes out whole:
// lines of threads or processes that share the stream never mix. A line
// longer than the room here, a name of many escapes, is put together on the
// heap.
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
    // output can come between. Through stdio's buffer, so that a walk's
    // lines go out many to a write; a line that cannot leave whole that way
    // goes in a write of its own. The walk flushes the stream when it ends.
    void send() {
        flockfile(stdout);
        if (fits_in_stream(used)) {
            std::fwrite(text, 1, used, stdout);
        } else {
            std::fflush(stdout);
            write_all(fileno(stdout), reinterpret_cast<const unsigned char *>(text), used);
        }
        funlockfile(stdout);
    }
};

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
