// Whether a file already holds an entry's bytes, decided by comparing them.
#ifndef QUENNATE_RUNTIME_COMPARE_HPP
#define QUENNATE_RUNTIME_COMPARE_HPP

#include <cstddef>  // std::size_t
#include <cstring>  // memcmp

#include "content.hpp"
#include "posix_file.hpp"

namespace quennate_runtime {
namespace {

// Whether fd, read from its start, holds exactly the content's bytes; size is
// the file's, buffer holds two compare pieces. Compares a piece at a time and
// stops at the first difference, so a file that differs early costs little;
// a failed read counts as a difference. Text that decodes to fewer bytes
// than the file holds is other content, whatever its record says.
bool holds_content(int fd, const content &expected, std::size_t size, unsigned char *buffer) {
    content_reader reader(expected, compare_piece_bytes);
    unsigned char *on_disk = buffer + compare_piece_bytes;
    std::size_t compared = 0;
    const unsigned char *piece = nullptr;
    for (std::size_t got; (got = reader.next(buffer, piece)) > 0; compared += got)
        if (got > size - compared || !read_exactly(fd, on_disk, got) ||
            std::memcmp(piece, on_disk, got) != 0)
            return false;
    return compared == size;
}

}  // namespace
}  // namespace quennate_runtime

#endif
