// The quennate generator: turns a file or a directory tree into a recreation
// unit (_S.hpp and _S.cpp) whose entry function writes those files back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quennate {

namespace fs = std::filesystem;

// One regular file to embed.
struct entry {
    std::string relative_path;  // below the input, components joined by "/"
    fs::path source;            // where to read it
    std::uintmax_t size;
    fs::perms permissions;
};

// What the walk of an input yields, in entry order.
struct inventory {
    bool single_file = false;
    std::vector<entry> entries;
    std::vector<fs::path> directories;  // every directory walked, for dependency files
};

// Unit stems: the input's name (a file's without its last extension, a
// leading dot belonging to the name) mapped to a C++ identifier part.
std::string identifier_from(std::string_view name);
std::string stem_for_input(const fs::path &input);  // throws std::runtime_error when none

// Walks input in entry order: in each directory its regular files by size
// then name (byte order), then its subdirectories by name. Symbolic links to
// files count as files; anything else is skipped through warn. Paths in
// excluded (as they will be, relative to input) are left out.
inventory collect_inventory(const fs::path &input, const std::vector<std::string> &excluded,
                            const std::function<void(const std::string &)> &warn);

// The bytes in base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encoded(std::string_view bytes);

// C++ source text.
std::string cpp_string_literal(std::string_view bytes);  // quotes included
std::string header_text(const std::string &stem, bool single_file);

// Progress of writing a unit: files and bytes done so far.
using progress_callback = std::function<void(std::size_t files, std::uintmax_t bytes)>;

// Writes OUTDIR/_S.hpp and OUTDIR/_S.cpp through temporary names, leaving a
// file that would not change untouched. Throws fs::filesystem_error.
void write_unit(const inventory &items, const std::string &stem, const fs::path &outdir,
                const progress_callback &progress);

// Writes a whole file through a temporary name; an identical file is left
// untouched.
void write_text_file(const fs::path &file, const std::string &text);

// Make-style dependency file: targets depend on every embedded file and
// every walked directory, as far as their names can be written (see
// make_escaped, which gives nothing for a name Make and Ninja cannot read).
std::string depfile_text(const std::vector<std::string> &targets, const inventory &items);
std::optional<std::string> make_escaped(const std::string &path);

// The command line.
struct options {
    bool help = false;
    bool version = false;
    bool list = false;
    std::optional<std::string> stem;
    std::optional<std::string> depfile;
    std::optional<std::string> stamp;  // --stamp FILE: write an input stamp instead of the unit
    std::vector<std::string> operands;
};
std::optional<options> parse_command_line(const std::vector<std::string> &arguments,
                                          std::string &error);
std::string usage_text();
int run(const options &chosen);  // exit status

// Input stamps, for build systems: a file that changes exactly when the
// input as the walk sees it does, so a build can depend on it.

// One line per path below input (input itself when a file), in name order:
// its kind, and for a file (or a link's target file) its permission bits,
// size and modification and change times in ns. Paths in excluded (relative
// to input) are left out. Throws fs::filesystem_error when input or a
// directory below it cannot be read.
std::string input_signature(const fs::path &input, const std::vector<std::string> &excluded);

// Writes input's signature to file, leaving file untouched (its mtime too)
// when it already holds it; file itself is never part of the signature.
// Throws fs::filesystem_error.
void write_input_stamp(const fs::path &file, const fs::path &input, std::vector<std::string> excluded);

}  // namespace quennate
