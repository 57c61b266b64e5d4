// What a unit calls: the runtime's operations over its stored_table, in
// plain types and the API's own (unit_types.hpp), whose lists the runtime
// builds. A unit made on its own pastes the whole runtime, which
// defines these with internal linkage; a unit built against the runtime
// compiled once for the program (quennate --shared-runtime) pastes only
// this text, and the runtime's source (quennate --write-runtime) defines
// the same names in a namespace named from a digest of the runtime's own
// text, so that units of two quennate versions in one program keep apart.
#ifndef QUENNATE_RUNTIME_UNIT_API_HPP
#define QUENNATE_RUNTIME_UNIT_API_HPP

#include <cstddef>  // std::size_t
#include <string>   // directories, paths and contents
#include <string_view>  // the path read
#include <vector>   // the changes, the files

#include "stored_table.hpp"
#include "unit_types.hpp"

namespace quennate_runtime {
namespace {

// Recreates each entry below dir; true when any was created or updated.
bool recreate(const std::string &dir, const stored_table &table);

// Whether everything below dir is as recreation would leave it, changing and
// creating nothing (not even dir).
bool verify(const std::string &dir, const stored_table &table);

// Recreates (or, verifying, only finds) as how asks and returns each change
// once; an error raises quennate_api::error_with_changes with the changes
// made before it. The archive form's records carry its further outcomes.
std::vector<quennate_api::change> walk_changes(const std::string &dir, const stored_table &table,
                                               const quennate_api::options &how, bool verifying);
std::vector<quennate_api::archive_change> walk_archive_changes(const std::string &dir, const stored_table &table,
                                                               const quennate_api::options &how, bool verifying);

// Every file (not the recorded directories, not an archive unit's links),
// in entry order.
std::vector<quennate_api::embedded_file> list_files(const stored_table &table);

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
