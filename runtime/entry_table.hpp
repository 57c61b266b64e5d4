// A unit's records as the generator lays them out: one column per field,
// entry i in row i of each. Columns of plain literals and numbers are what
// compilers read cheapest; one aggregate per record cost g++ and clang++
// noticeably more.
#ifndef QUENNATE_RUNTIME_ENTRY_TABLE_HPP
#define QUENNATE_RUNTIME_ENTRY_TABLE_HPP

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t

namespace quennate_runtime {
namespace {

struct entry_table {
    std::size_t count;
    const char *const *relative_path;     // below dir, components joined by "/"
    const char *const *filedata_base64;   // null: a recorded empty directory
    const std::size_t *base64_length;     // characters of the text
    const std::size_t *buffer_size;       // base64_length * 3 / 4
    const std::size_t *size;              // the exact bytes the text decodes to
    const std::uint64_t *hash;            // fnv1a_64 of those bytes
    const unsigned *permissions;          // the file's permission bits
    const std::size_t *by_path;           // every row, in the byte order of the paths
    const unsigned char **kept;           // find_file's decoded bytes, null until first asked
};

// The table with its texts hidden from the optimizer: folding loads from
// the embedded texts cost g++ -O2 seconds per 16 MiB of text. The rest stays
// in view, so that, for one, a unit with no entries drops the walk.
[[maybe_unused]] entry_table opaque(const entry_table &table) {
    entry_table seen = table;
    const char *const *volatile texts = table.filedata_base64;
    seen.filedata_base64 = texts;
    return seen;
}

[[maybe_unused]] bool is_directory_entry(const entry_table &table, std::size_t i) {
    return table.filedata_base64[i] == nullptr;
}

inline const char *path_of(const entry_table &table, std::size_t i) { return table.relative_path[i]; }

}  // namespace
}  // namespace quennate_runtime

#endif
