// A raw unit's records, and what the unit does with them: the entries'
// bytes stored as they are, one after another in one block the assembler
// brought into the program, and a column per field that says where each
// entry's bytes lie. The columns are plain numbers (no pointer a record), so
// a position-independent build relocates nothing per entry; the paths are
// one text, each ended by a NUL.
#ifndef QUENNATE_RUNTIME_RAW_TABLE_HPP
#define QUENNATE_RUNTIME_RAW_TABLE_HPP

#include <cstddef>  // std::size_t
#include <string>   // dir, paths and read's content
#include <vector>   // the list of stored files

#include <sys/types.h>  // mode_t

#include "content.hpp"
#include "restore.hpp"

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
                   permissions};
}

// The unit's operations on a raw table, as restore.hpp has them for the
// base64 one.
inline bool recreate_entries(const std::string &dir, const raw_table &table) {
    return restore_rows(dir, table, walk_mode::recreate);
}

inline bool verify_entries(const std::string &dir, const raw_table &table) {
    return !restore_rows(dir, table, walk_mode::verify);
}

template <class File>
std::vector<File> list_entries(const raw_table &table) {
    return list_rows<File>(table);
}

inline bool read_entry(const raw_table &table, const std::string &path, std::string &bytes) {
    return read_row(table, path, bytes);
}

}  // namespace
}  // namespace quennate_runtime

#endif
