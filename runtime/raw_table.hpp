// A raw unit's records, and what the unit does with them: the entries'
// bytes stored as they are, one after another in one block the assembler
// brought into the program, and a column per field that says where each
// entry's bytes lie. The columns are plain numbers (no pointer a record), so
// a position-independent build relocates nothing per entry; the paths are
// one text, each ended by a NUL. restore.hpp's operations, path_index and
// entry_bytes serve it as they serve the base64 table.
#ifndef QUENNATE_RUNTIME_RAW_TABLE_HPP
#define QUENNATE_RUNTIME_RAW_TABLE_HPP

#include <cstddef>  // std::size_t

#include <sys/types.h>  // mode_t

#include "content.hpp"

namespace quennate_runtime {
namespace {

// The columns as the unit's data source defines them, in the types it can
// name without including anything.
struct raw_table {
    std::size_t count;
    const char *paths;                  // every relative path, each ended by a NUL
    const unsigned long long *path_at;  // where entry i's path starts in paths
    const unsigned char *bytes;         // the stored block
    const unsigned long long *at;       // where entry i's bytes start in it
    const unsigned long long *size;     // exact
    const unsigned long long *hash;     // fnv1a_64 of those bytes
    const unsigned *mode;               // file type and permission bits, as st_mode holds them
    const unsigned long long *by_path;  // every row, in the byte order of the paths
};

// Hides the table from the optimizer, as for the base64 table.
inline const raw_table &opaque(const raw_table &table) {
    const raw_table *volatile hidden = &table;
    return *hidden;
}

inline bool is_directory_entry(const raw_table &table, std::size_t i) {
    return (table.mode[i] & 0170000u) == 0040000u;
}

inline const char *path_of(const raw_table &table, std::size_t i) {
    return table.paths + table.path_at[i];
}

// The bytes are handed out as they are stored: nothing to decode.
inline content content_of(const raw_table &table, std::size_t i) {
    mode_t permissions = static_cast<mode_t>(table.mode[i]);
    permissions &= 07777u;
    return content{nullptr, 0, table.bytes + table.at[i], static_cast<std::size_t>(table.size[i]),
                   permissions, table.hash[i], true};
}

// Never asked for: every row's bytes are stored as they are, so find_entry
// hands them out itself. There for find_entry's text branch to compile.
[[maybe_unused]] inline void find_kept(const raw_table &table, std::size_t row, const char *&data, std::size_t &size) {
    data = reinterpret_cast<const char *>(table.bytes + table.at[row]);
    size = static_cast<std::size_t>(table.size[row]);
}

}  // namespace
}  // namespace quennate_runtime

#endif
