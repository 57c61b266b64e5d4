// The 64-bit FNV-1a hash: the content hash every record carries, computed by
// the generator, and the seed of temporary names.
#ifndef QUENNATE_RUNTIME_FNV1A_HPP
#define QUENNATE_RUNTIME_FNV1A_HPP

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t

namespace quennate_runtime {
namespace {

constexpr std::uint64_t fnv1a_64_offset_basis = 0xcbf29ce484222325ull;

// The hash of earlier bytes (h) continued over more, so that a file can be
// hashed piece by piece as it is read.
inline std::uint64_t fnv1a_64_continue(std::uint64_t h, const void *data, std::size_t length) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

inline std::uint64_t fnv1a_64(const void *data, std::size_t length) {
    return fnv1a_64_continue(fnv1a_64_offset_basis, data, length);
}

}  // namespace
}  // namespace quennate_runtime

#endif
