// Paths below dir: an entry's relative path parsed into its components,
// each ended by a NUL so that each can be handed to the system as it
// stands, and spelled out again, joined to dir, only for an error.
#ifndef QUENNATE_RUNTIME_RELATIVE_PATH_HPP
#define QUENNATE_RUNTIME_RELATIVE_PATH_HPP

#include <cerrno>   // EINVAL for a path that leaves dir or is empty
#include <cstddef>  // std::size_t
#include <cstring>  // strlen
#include <string>   // paths and their parts
#include <utility>  // std::move

#include "errors.hpp"

namespace quennate_runtime {
namespace {

// path, then the name of length characters below it, as path / name would
// spell them.
inline std::string joined(std::string path, const char *name, std::size_t length) {
    if (!path.empty() && path[path.size() - 1] != '/') path.append("/", 1);
    path.append(name, length);
    return path;
}

// An entry's path made ready for the walk: its components one after the
// other, each ended by a NUL, so that each can be handed to the system as it
// stands. Empty components and "." are dropped; a ".." would leave dir, so
// it is refused.
inline std::string parts_of(const std::string &dir, const std::string &relative) {
    std::string parts;
    const char *text = relative.c_str();
    for (std::size_t begin = 0, end = 0; begin <= relative.size(); begin = ++end) {
        while (end < relative.size() && text[end] != '/') ++end;
        const char *part = text + begin;
        std::size_t length = end - begin;
        if (length == 2 && part[0] == '.' && part[1] == '.')
            fail("cannot recreate: path leaves the directory",
                   joined(dir, text, relative.size()), EINVAL);
        if (length > 0 && !(length == 1 && part[0] == '.')) {
            parts.append(part, length);
            parts.append("", 1);  // the NUL that ends the component
        }
    }
    if (parts.empty())
        fail("cannot recreate: empty path", joined(dir, text, relative.size()), EINVAL);
    return parts;
}

// Where the component of parts at begin ends (at its NUL).
std::size_t part_end(const std::string &parts, std::size_t begin) {
    return begin + std::strlen(parts.c_str() + begin);
}

// Where the last component of parts begins.
std::size_t last_part(const std::string &parts) {
    std::size_t begin = parts.size() - 1;
    while (begin > 0 && parts[begin - 1] != '\0') --begin;
    return begin;
}


// An entry's file, or one of the directories on its way, for naming in an
// error: dir and the parts up to end, spelled out only when an error needs it.
struct entry_place {
    const std::string &root;
    const std::string &parts;
    std::size_t end;
};

inline std::string text_of(const entry_place &where) {
    std::string path = where.root;
    for (std::size_t begin = 0; begin < where.end;) {
        std::size_t end = part_end(where.parts, begin);
        path = joined(std::move(path), where.parts.c_str() + begin, end - begin);
        begin = end + 1;
    }
    return path;
}

[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail(const char *what, const entry_place &where, int error) {
    fail(what, text_of(where), error);
}

[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail_call(const char *doing, const char *call, const entry_place &where, int error) {
    fail_call(doing, call, text_of(where), error);
}

[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail_because(const char *doing, const char *why, const entry_place &where,
                                      int error) {
    fail_because(doing, why, text_of(where), error);
}

}  // namespace
}  // namespace quennate_runtime

#endif
