// What a unit calls: the runtime's operations over its stored_table, in
// plain types. A unit made on its own pastes the whole runtime, which
// defines these with internal linkage; a unit built against the runtime
// compiled once for the program (quennate --shared-runtime) pastes only
// this text, and the runtime's source (quennate --write-runtime) defines
// the same names in a namespace named from a digest of the runtime's own
// text, so that units of two quennate versions in one program keep apart.
#ifndef QUENNATE_RUNTIME_UNIT_API_HPP
#define QUENNATE_RUNTIME_UNIT_API_HPP

#include <cstddef>  // std::size_t
#include <string>   // directories, paths, contents and change records
#include <string_view>  // the path read

#include "stored_table.hpp"

namespace quennate_runtime {
namespace {

// What walk is asked to do, or'ed together.
constexpr unsigned walk_print = 1, walk_keep_existing = 2, walk_remove_extra = 4, walk_durable = 8,
                   walk_verify = 16;

// Recreates each entry below dir; true when any was created or updated.
bool recreate(const std::string &dir, const stored_table &table);

// Whether everything below dir is as recreation would leave it, changing and
// creating nothing (not even dir).
bool verify(const std::string &dir, const stored_table &table);

// Recreates (or with walk_verify verifies) as flags ask, keeping a replaced
// file's old content as NAME + backup_suffix when one is given; gives each
// change to noted as a record: its outcome's byte, its path below dir, a
// NUL; on an error, noted holds the changes made before it.
void walk(const std::string &dir, const stored_table &table, const char *backup_suffix, unsigned flags,
          std::string &noted);

// each(to, path, size, permission bits) for every file (not the recorded
// directories), in entry order.
void list(const stored_table &table, void (*each)(void *, const char *, unsigned long long, unsigned),
          void *to);

// The exact bytes of the file at path into content; false, content
// untouched, when no embedded file has that path or its bytes are more than
// content.max_size().
bool read(const stored_table &table, std::string_view path, std::string &content);

// The bytes of the file at path (length characters), valid for the
// program's lifetime: stored bytes as they are, a text decoded on the first
// ask and kept in the table's kept column. False, data and size untouched,
// when no embedded file has that path.
bool find(const stored_table &table, const char *path, std::size_t length, const char *&data,
          std::size_t &size);

}  // namespace
}  // namespace quennate_runtime

#endif
