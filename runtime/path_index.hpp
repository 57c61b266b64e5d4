// Lookups by path in O(log n): the generator emits every row's number in
// the byte order of the paths (the by_path column), so a path is found by
// halving that column instead of comparing it with every entry.
#ifndef QUENNATE_RUNTIME_PATH_INDEX_HPP
#define QUENNATE_RUNTIME_PATH_INDEX_HPP

#include <cstddef>  // std::size_t
#include <cstring>  // memcmp, strlen

#include "content.hpp"
#include "stored_table.hpp"

namespace quennate_runtime {
namespace {

// path (length characters, which may hold a NUL) against the entry's path,
// byte by byte as unsigned values, the order the generator sorts by: less
// than 0, 0 or more than 0.
inline int compare_path(const char *path, std::size_t length, const char *entry) {
    std::size_t entry_length = std::strlen(entry);
    int order = std::memcmp(path, entry, length < entry_length ? length : entry_length);
    if (order != 0) return order;
    return length < entry_length ? -1 : length > entry_length ? 1 : 0;
}

// The first place in by_path whose entry's path is not below path.
std::size_t first_not_below(const stored_table &table, const char *path, std::size_t length) {
    std::size_t low = 0, high = static_cast<std::size_t>(table.count);
    while (low < high) {
        std::size_t middle = low + (high - low) / 2;
        if (compare_path(path, length, path_of(table, table.by_path[middle])) > 0)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The row of the entry (file or recorded directory) whose path is exactly
// path, or table.count when there is none.
std::size_t row_of_path(const stored_table &table, const char *path, std::size_t length) {
    std::size_t at = first_not_below(table, path, length);
    if (at < table.count && compare_path(path, length, path_of(table, table.by_path[at])) == 0)
        return table.by_path[at];
    return table.count;
}

// Whether some entry lies below prefix, a directory's path with its "/":
// the paths that begin with it stand together in by_path.
[[maybe_unused]] inline bool leads_to_entry(const stored_table &table, const char *prefix, std::size_t length) {
    std::size_t at = first_not_below(table, prefix, length);
    if (at == table.count) return false;
    const char *entry = path_of(table, table.by_path[at]);
    return std::strlen(entry) > length && std::memcmp(entry, prefix, length) == 0;
}

}  // namespace
}  // namespace quennate_runtime

#endif
