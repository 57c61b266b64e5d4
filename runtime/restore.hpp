// What units run: recreate or verify their entries below dir, list them, and
// read their bytes; and the restore operation for bytes in memory.
#ifndef QUENNATE_RUNTIME_RESTORE_HPP
#define QUENNATE_RUNTIME_RESTORE_HPP

#include <cstddef>     // std::size_t
#include <cstdint>     // std::uint64_t
#include <cstdio>      // fflush before an error leaves
#include <filesystem>  // the path and bits of the in-memory form
#include <string>      // paths, read_file's content
#include <vector>      // the list of embedded files

#include "content.hpp"
#include "decide.hpp"
#include "entry_table.hpp"
#include "replace_file.hpp"
#include "report.hpp"
#include "target_tree.hpp"

namespace quennate_runtime {
namespace {

// Recreating changes what differs; verifying only says what would change.
enum class walk_mode { recreate, verify };

// One file below the tree's dir: written when missing, a link or different
// in content, its bits alone repaired when only they differ; true when it was
// (or would be) changed, with its line printed. Errors raise filesystem_error
// naming the path, with no line printed.
inline bool restore_file(target_tree &tree, const char *relative, const content &expected,
                         walk_mode mode) {
    std::string parts = parts_of(tree.root, relative);
    decision chosen = decide_file(tree, parts, expected);
    if (chosen.what == found::same) return false;
    if (mode == walk_mode::recreate) apply(tree, parts, expected, chosen);
    report(parts.c_str() + last_part(parts), outcome_of(chosen.what), mode == walk_mode::verify);
    return true;
}

// A recorded empty directory: made, with any missing parents, when it is
// missing or a link stands in its place; true when it was (or would be).
inline bool restore_directory(target_tree &tree, const char *relative, walk_mode mode) {
    std::string parts = parts_of(tree.root, relative);
    if (directory_present(tree, parts)) return false;
    if (mode == walk_mode::recreate) enter(tree, parts, parts.size(), true);
    report(parts.c_str() + last_part(parts), "created", mode == walk_mode::verify);
    return true;
}

// Each entry below dir in table order; true when any differed. An error ends
// the walk; the lines of the entries already done are flushed first, since an
// error nobody catches aborts without flushing standard output. The table is
// the base64 entry_table or a raw unit's raw_table: each has count rows and
// gives is_directory_entry, path_of and content_of for them.
template <class Table>
bool restore_rows(const std::string &dir, const Table &entries, walk_mode mode) {
    const Table &table = opaque(entries);
    target_tree tree(dir);
    bool differed = false;
    try {
        for (std::size_t i = 0; i < table.count; ++i) {
            bool changed = is_directory_entry(table, i)
                               ? restore_directory(tree, path_of(table, i), mode)
                               : restore_file(tree, path_of(table, i), content_of(table, i), mode);
            differed = differed || changed;
        }
    } catch (...) {
        std::fflush(stdout);
        throw;
    }
    return differed;
}

// The base64 table's forms of the unit's operations; a raw unit, which
// carries this part too, uses raw_table's instead.
[[maybe_unused]] inline bool restore_entries(const std::string &dir, const entry_table &entries,
                                             walk_mode mode) {
    return restore_rows(dir, entries, mode);
}

// Recreates each entry below dir; true when any entry was created or updated.
[[maybe_unused]] inline bool recreate_entries(const std::string &dir, const entry_table &table) {
    return restore_entries(dir, table, walk_mode::recreate);
}

// Whether everything below dir is as recreation would leave it, changing and
// creating nothing (not even dir): prints, for each difference, the line
// recreation would print with "would be " before the outcome, and raises what
// recreation would raise.
[[maybe_unused]] inline bool verify_entries(const std::string &dir, const entry_table &table) {
    return !restore_entries(dir, table, walk_mode::verify);
}

// The embedded files (not the recorded directories) in entry order, as the
// unit's own record type File {path, size, permissions}.
template <class File, class Table>
std::vector<File> list_rows(const Table &entries) {
    const Table &table = opaque(entries);
    std::vector<File> files;
    for (std::size_t i = 0; i < table.count; ++i)
        if (!is_directory_entry(table, i)) {
            content file = content_of(table, i);
            files.push_back(File{path_of(table, i), file.size, file.permissions});
        }
    return files;
}

template <class File>
[[maybe_unused]] std::vector<File> list_entries(const entry_table &entries) {
    return list_rows<File>(entries);
}

// The exact bytes of the embedded file at path; false, content untouched,
// when no embedded file has that path.
template <class Table>
bool read_row(const Table &entries, const std::string &path, std::string &bytes) {
    const Table &table = opaque(entries);
    for (std::size_t i = 0; i < table.count; ++i) {
        if (is_directory_entry(table, i) || path != path_of(table, i)) continue;
        content expected = content_of(table, i);
        content_reader reader(expected, compare_piece_bytes);
        std::string decoded;
        decoded.reserve(expected.size);
        std::string room(compare_piece_bytes, '\0');
        unsigned char *into = reinterpret_cast<unsigned char *>(&room[0]);
        const unsigned char *piece = nullptr;
        for (std::size_t got; (got = reader.next(into, piece)) > 0;)
            decoded.append(reinterpret_cast<const char *>(piece), got);
        bytes.swap(decoded);
        return true;
    }
    return false;
}

[[maybe_unused]] inline bool read_entry(const entry_table &entries, const std::string &path,
                                        std::string &bytes) {
    return read_row(entries, path, bytes);
}

// The restore operation for bytes already in memory: writes the file only
// when missing, a link or different in content, else repairs only its
// permission bits; true when anything was changed. The target's directory is
// the caller's, used as given. The expected hash is no longer consulted:
// comparing the bytes themselves answers the same for every file but one
// crafted to collide with it.
[[maybe_unused]] bool _recreate_file_(const fs::path &target, std::uint64_t expected_hash,
                                      fs::perms permissions, const unsigned char *data,
                                      std::size_t size) {
    (void)expected_hash;
    target_tree tree(target.parent_path().string());
    content expected{nullptr, 0, data, size, static_cast<mode_t>(permissions)};
    try {
        return restore_file(tree, target.filename().c_str(), expected, walk_mode::recreate);
    } catch (...) {
        std::fflush(stdout);
        throw;
    }
}

}  // namespace
}  // namespace quennate_runtime

#endif
