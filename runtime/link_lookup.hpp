// In-memory reads through an archive unit's recorded links: a path that
// names a link, or leads through one, finds the file the links resolve to
// inside the unit, as the filesystem would below dir; a link that leaves the
// unit (an absolute target, a ".." above it) or leads to nothing finds
// nothing, and so do 40 links in a row, as the system's own limit says.
#ifndef QUENNATE_RUNTIME_LINK_LOOKUP_HPP
#define QUENNATE_RUNTIME_LINK_LOOKUP_HPP

#include <cstddef>  // std::size_t
#include <string>   // the path being resolved

#include "content.hpp"
#include "entry_bytes.hpp"
#include "path_index.hpp"
#include "stored_table.hpp"

namespace quennate_runtime {
namespace {

constexpr unsigned most_links_followed = 40;

// The row of the file at path (length characters), links followed; only a
// table that records links follows any, and only a path that meets one
// resolves differently from file_row. table.count when there is none.
inline std::size_t followed_file_row(const stored_table &table, const char *path, std::size_t length) {
    std::size_t row = file_row(table, path, length);
    if ((row < table.count && !is_link_entry(table, row)) || (table.archive & archive_links) == 0) return row;
    std::string pending(path, length), done;
    unsigned followed = 0;
    while (!pending.empty()) {
        std::size_t slash = pending.find('/');
        std::string name = pending.substr(0, slash);
        pending.erase(0, slash == std::string::npos ? pending.size() : slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (done.empty()) return table.count;  // above the unit
            std::size_t cut = done.rfind('/');
            done.resize(cut == std::string::npos ? 0 : cut);
            continue;
        }
        std::string candidate = done.empty() ? name : done + "/" + name;
        std::size_t at = row_of_path(table, candidate.data(), candidate.size());
        if (at < table.count && is_link_entry(table, at)) {
            std::string target(static_cast<std::size_t>(table.size[at]), '\0');
            if (!target.empty())
                target.resize(decode_into(content_of(table, at), reinterpret_cast<unsigned char *>(&target[0])));
            if (++followed > most_links_followed || target.empty() || target[0] == '/') return table.count;
            pending = pending.empty() ? target : target + "/" + pending;
            continue;
        }
        done.swap(candidate);
    }
    if (followed == 0) return table.count;
    row = row_of_path(table, done.data(), done.size());
    return row < table.count && !is_directory_entry(table, row) && !is_link_entry(table, row) ? row : table.count;
}

}  // namespace
}  // namespace quennate_runtime

#endif
