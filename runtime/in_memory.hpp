// The in-memory reads every system shares: the files listed from the
// records' own columns, one file's bytes read or found through the index.
// After the walk: it raises what the walk's errors part (errors.hpp, or the
// Windows walk's) defines as fail, with the path as that system names it.
#ifndef QUENNATE_RUNTIME_IN_MEMORY_HPP
#define QUENNATE_RUNTIME_IN_MEMORY_HPP

#include <cerrno>       // EIO for bytes not as recorded
#include <cstddef>      // std::size_t
#include <string>       // read's content
#include <string_view>  // read's path
#include <vector>       // the files listed

#include "check_hash.hpp"
#include "content.hpp"
#include "entry_bytes.hpp"
#include "link_lookup.hpp"
#include "stored_table.hpp"
#include "unit_types.hpp"

namespace quennate_runtime {
namespace {

// The records' own columns, nothing decoded or scanned; an archive unit's
// links are not files.
std::vector<quennate_api::embedded_file> list_files(const stored_table &table) {
    std::vector<quennate_api::embedded_file> files;
    for (std::size_t i = 0; i < table.count; ++i)
        if (!is_directory_entry(table, i) && !is_link_entry(table, i))
            files.push_back(quennate_api::embedded_file{path_of(table, i), table.size[i], table.mode[i] & 07777u});
    return files;
}

// Found through the index and decoded straight into the string that is
// handed over, so the peak is one copy of the bytes. Bytes that are not the
// recorded ones (a raw unit's data file changed after generating) throw
// filesystem_error naming the entry.
bool read(const stored_table &entries, std::string_view path, std::string &content) {
    const stored_table table = opaque(entries);
    std::size_t row = followed_file_row(table, path.data(), path.size());
    if (row == table.count) return false;
    struct content expected = content_of(table, row);
    // Past what a string holds (on 32-bit systems, about 1 GiB): false, as
    // documented, rather than an exception from deep inside; find gives them.
    if (table.size[row] > content.max_size()) return false;
    std::string decoded(expected.size, '\0');
    decoded.resize(decode_into(expected, reinterpret_cast<unsigned char *>(&decoded[0])));
    bytes_seen seen(expected);
    seen.add(reinterpret_cast<const unsigned char *>(decoded.data()), decoded.size());
    if (!seen.as_recorded(expected))
        fail("cannot read the file: the unit's stored bytes for it are not those it was generated with "
             "(was its data file changed since?)",
             std::string(path), EIO);
    content.swap(decoded);
    return true;
}

bool find(const stored_table &entries, const char *path, std::size_t length, const char *&data,
          std::size_t &size) {
    const stored_table table = opaque(entries);
    std::size_t row = followed_file_row(table, path, length);
    if (row == table.count) return false;
    bytes_of_row(table, row, data, size);
    return true;
}

}  // namespace
}  // namespace quennate_runtime

#endif
