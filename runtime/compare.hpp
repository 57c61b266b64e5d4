// Whether a file already holds an entry's bytes, decided by comparing them.
#ifndef QUENNATE_RUNTIME_COMPARE_HPP
#define QUENNATE_RUNTIME_COMPARE_HPP

#include <cerrno>   // errno of a failed read
#include <cstddef>  // std::size_t
#include <cstring>  // memcmp

#include "content.hpp"
#include "posix_file.hpp"

namespace quennate_runtime {
namespace {

// Whether fd, read from its start, holds exactly the content's bytes; size is
// the file's, buffer holds two compare pieces. Compares a piece at a time and
// stops at the first difference, so a file that differs early costs little.
// A file that ends early (it shrank) is other content; a read that fails
// sets read_error to its errno, and the answer is then false. Text that
// decodes to fewer bytes than the file holds is other content, whatever its
// record says.
inline bool holds_content(int fd, const content &expected, std::size_t size, unsigned char *buffer,
                          int &read_error) {
    content_reader reader(expected, compare_piece_bytes);
    unsigned char *on_disk = buffer + compare_piece_bytes;
    std::size_t compared = 0;
    const unsigned char *piece = nullptr;
    for (std::size_t got; (got = reader.next(buffer, piece)) > 0; compared += got) {
        if (got > size - compared) return false;
        errno = 0;
        if (!read_exactly(fd, on_disk, got)) {
            read_error = errno;
            return false;
        }
        if (std::memcmp(piece, on_disk, got) != 0) return false;
    }
    return compared == size;
}

}  // namespace
}  // namespace quennate_runtime

#endif
