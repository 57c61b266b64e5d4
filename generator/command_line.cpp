/*
 * Reads the command line into an options value and carries it out. parse_command_line checks the
 * combination of options and the number of operands, and run relies on that when it indexes the
 * operands, so it must be given only options that parsing accepted. From there run picks a stem,
 * then either writes a stamp or collects the inventory, which is listed or turned into a unit.
 * Failures below it arrive as exceptions and become one message on stderr and exit status 1.
 */
#include "generator.hpp"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <unistd.h>

#ifndef QUENNATE_VERSION
// Has to be a string literal, because run joins it to its neighbours at compile time.
#define QUENNATE_VERSION "unknown"
#endif

namespace quennate {

// The raw string ends at the first closing parenthesis directly followed by a double quote, so the
// help text must not contain that pair.
std::string usage_text() {
    return R"(Usage: quennate [-s] [--stem NAME] [--depfile FILE] INPUT OUTDIR
       quennate --list [--stem NAME] INPUT [OUTDIR]
       quennate --stamp FILE [--stem NAME] INPUT [OUTDIR]
       quennate -h | --help | --version

Turns INPUT, a file or a directory tree, into a recreation unit: the C++
sources OUTDIR/_S.hpp and OUTDIR/_S.cpp. Compiled into a program, the unit's
entry function writes the embedded files back below a directory given at run
time, with their exact bytes and permission bits, and changes nothing that is
already right.

  INPUT a regular file  entry function recreate_S::recreate_file(dir)
  INPUT a directory     entry function recreate_S::recreate_tree(dir), one
                        entry for every regular file below it

Options (before or after the operands; "--" ends them):
  -s                    generate the unit (the default action)
  --stem NAME           unit stem S instead of the one taken from INPUT
  --depfile FILE        also write a Make-style dependency file listing every
                        embedded file and every directory walked
  --list                print each entry that would be embedded, one line
                        each in entry order: relative path, size and octal
                        permission bits, tab separated; write nothing
  --stamp FILE          for build systems: write FILE, a listing of every
                        path below INPUT with its kind, size, permission bits
                        and times, only when it differs from what FILE holds
                        (the unit's files in OUTDIR are left out); write no unit
  -h, --help            print this help
  --version             print the version

Unit stem S: a file's name without its last extension (test1.txt gives
test1; a leading dot belongs to the name, so .bashrc gives _bashrc; a name
without extension is its own stem); a directory's own name (original and
original/ give original). Every character that may not stand in a C++
identifier becomes "_": my-file.v2.txt gives namespace recreate_my_file_v2
and files _my_file_v2.hpp and _my_file_v2.cpp; "2024 data" gives
recreate_2024_data. --stem NAME is mapped the same way.

Entry order: in each directory its regular files by size, then by name (byte
order), then its subdirectories by name. Symbolic links to regular files are
embedded as the files they point to; other links, FIFOs, sockets and devices
are skipped with a warning. Existing unit files are left untouched when their
text would not change.

Example:
  quennate -s assets/ build/generated
  # then compile build/generated/_assets.cpp into your program and call
  # recreate_assets::recreate_tree("/where/to/put/them");
)";
}

// Returns nothing, with error set, on the first problem found. Options and operands may be mixed
// freely until "--".
std::optional<options> parse_command_line(const std::vector<std::string> &arguments,
                                          std::string &error) {
    options chosen;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // Accepts both --stem=x and --stem x. The second form moves i on, so the loop skips the
        // value, and it takes the next argument whatever it looks like, even one starting with a
        // dash. An equals sign with nothing after it gives an empty value and does not reach for
        // the next argument.
        auto value_of = [&](const std::string &name) -> std::optional<std::string> {
            if (argument.size() > name.size() && argument.compare(0, name.size() + 1, name + "=") == 0)
                return argument.substr(name.size() + 1);
            if (i + 1 < arguments.size()) return arguments[++i];
            error = name + " needs a value";
            return std::nullopt;
        };
        // The equals sign is part of the comparison, so --stems is not mistaken for --stem and
        // ends up as an unknown option.
        auto is = [&](const std::string &name) {
            return argument == name || argument.compare(0, name.size() + 1, name + "=") == 0;
        };
        // Tested before any option, so that after "--" even a name such as --list is an operand. A
        // lone "-" and an empty argument are operands too.
        if (options_ended || argument.empty() || argument[0] != '-' || argument == "-") {
            chosen.operands.push_back(argument);
        } else if (argument == "--") {
            options_ended = true;
        } else if (argument == "-h" || argument == "--help") {
            chosen.help = true;
        } else if (argument == "--version") {
            chosen.version = true;
        } else if (argument == "-s") {
        } else if (argument == "--list") {
            chosen.list = true;
        } else if (is("--stem")) {
            // Tests whether a value was found, not whether it is empty; emptiness is checked next.
            if (!(chosen.stem = value_of("--stem"))) return std::nullopt;
            // An empty name is sent in here explicitly, since it could equal its own mapping and
            // pass unnoticed. Other names come in only if mapping changes them, as my-file becomes
            // my_file.
            if (chosen.stem->empty() || identifier_from(*chosen.stem) != *chosen.stem) {
                std::string mapped = identifier_from(*chosen.stem);
                if (mapped.empty()) {
                    error = "--stem needs a non-empty name";
                    return std::nullopt;
                }
                chosen.stem = mapped;
            }
        } else if (is("--depfile")) {
            if (!(chosen.depfile = value_of("--depfile"))) return std::nullopt;
        } else if (is("--stamp")) {
            if (!(chosen.stamp = value_of("--stamp"))) return std::nullopt;
        } else {
            error = "unknown option " + argument;
            return std::nullopt;
        }
    }
    // Help and version need no operands, so they leave before the counts are checked. An unknown
    // option anywhere on the line has already failed by now.
    if (chosen.help || chosen.version) return chosen;
    std::size_t count = chosen.operands.size();
    if (chosen.stamp) {
        // Only the last branch succeeds; the first two set error and fall through to the empty
        // return.
        if (count < 1 || count > 2) error = "--stamp takes INPUT and an optional OUTDIR";
        else if (chosen.list || chosen.depfile) error = "--stamp takes no --list or --depfile";
        else return chosen;
        return std::nullopt;
    }
    // A listing may name OUTDIR only so that the unit's files there can be left out; generating
    // needs both operands.
    if (chosen.list ? (count < 1 || count > 2) : count != 2) {
        error = chosen.list ? "--list takes INPUT and an optional OUTDIR"
                            : "expected INPUT and OUTDIR";
        return std::nullopt;
    }
    if (chosen.list && chosen.depfile) {
        error = "--list writes nothing, so it takes no --depfile";
        return std::nullopt;
    }
    return chosen;
}

namespace {

// Goes to stderr, so warnings stay out of a listing piped from stdout.
void warn(const std::string &message) {
    std::cerr << "quennate: warning: " << message << std::endl;
}

std::string error_text(const std::exception &error) {
    std::string text = error.what();
    // The standard library may put this in front of a filesystem_error's text, where it tells the
    // user nothing; texts without it pass unchanged.
    const std::string prefix = "filesystem error: ";
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    return text;
}

// Names, relative to the input directory, that this run's own output will
// have when OUTDIR (or the dependency file) lies inside the input.
std::vector<std::string> own_output_names(const fs::path &input, const options &chosen,
                                          const std::string &stem) {
    std::vector<std::string> names;
    // A single input file is not walked, so no output can turn up inside it.
    if (!fs::is_directory(input)) return names;
    fs::path root = fs::canonical(input);
    auto add_if_inside = [&](const fs::path &file) {
        // The outputs may not exist yet, which canonical would refuse but weakly_canonical
        // accepts. With input /a/in, an OUTDIR of /a/in/gen gives gen/_in.hpp, which is kept;
        // /a/out gives ../out/_in.hpp, which is dropped. Comparing the whole first component keeps
        // a file whose name merely begins with two dots.
        fs::path relative = fs::weakly_canonical(file).lexically_relative(root);
        if (!relative.empty() && *relative.begin() != "..") names.push_back(relative.generic_string());
    };
    if (chosen.operands.size() == 2) {
        fs::path outdir = chosen.operands[1];
        add_if_inside(outdir / ("_" + stem + ".hpp"));
        add_if_inside(outdir / ("_" + stem + ".cpp"));
    }
    if (chosen.depfile) add_if_inside(*chosen.depfile);
    return names;
}

std::string escaped_for_listing(const std::string &path) {
    std::string text;
    for (char c : path) {
        // Backslashes are doubled so that a name holding a real newline (\n in the listing)
        // differs from one holding a backslash and an n (\\n). Raw tabs or newlines would break
        // the columns and lines.
        if (c == '\\') text += "\\\\";
        else if (c == '\n') text += "\\n";
        else if (c == '\t') text += "\\t";
        else text += c;
    }
    return text;
}

void print_listing(const inventory &items) {
    for (const entry &item : items.entries) {
        // Ample: 20 digits of size, up to four octal digits and the separators take under 30
        // characters.
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "\t%ju\t0%03o\n", item.size,
                      static_cast<unsigned>(item.permissions & fs::perms::mask));
        std::cout << escaped_for_listing(item.relative_path) << numbers;
    }
    std::cout.flush();
}

// Shown only on a terminal, and only when the job is big enough to wait for.
progress_callback progress_for(const inventory &items) {
    std::uintmax_t total_bytes = 0;
    for (const entry &item : items.entries) total_bytes += item.size;
    std::size_t total_files = items.entries.size();
    // Terminal output is checked on descriptor 2 because the progress goes to stderr. Passing
    // either limit is enough: 1001 tiny files, or a single file over 64 MiB.
    if (!::isatty(2) || (total_files <= 1000 && total_bytes <= (64u << 20))) return nullptr;
    // The totals are captured by value, as the callback is used after this function has returned.
    return [total_files, total_bytes](std::size_t files, std::uintmax_t bytes) {
        // The carriage return redraws the same line each time. Sizes are rounded down, so 2000
        // files of 100 bytes show 0/0 MiB.
        std::fprintf(stderr, "\rquennate: %zu/%zu files, %ju/%ju MiB", files, total_files,
                     bytes >> 20, total_bytes >> 20);
        // Ends the redrawn line after the last file, so that later messages start on their own.
        if (files == total_files) std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

}  // namespace

int run(const options &chosen) {
    if (chosen.help) {
        std::cout << usage_text();
        return 0;
    }
    if (chosen.version) {
        std::cout << "quennate " QUENNATE_VERSION "\n";
        return 0;
    }
    try {
        fs::path input = chosen.operands[0];
        // Follows links, so a dangling symbolic link is reported as missing input.
        if (!fs::exists(input))
            throw fs::filesystem_error("cannot read input", input,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        std::string stem = chosen.stem ? *chosen.stem : stem_for_input(input);
        if (chosen.stamp) {
            // The unit's own files are left out; otherwise generating into a directory below INPUT
            // would change the stamp each time the unit changed.
            write_input_stamp(*chosen.stamp, input, own_output_names(input, chosen, stem));
            return 0;
        }
        // Without the excluded names, a second run with OUTDIR inside INPUT would embed the unit
        // written by the first.
        inventory items = collect_inventory(input, own_output_names(input, chosen, stem), warn);
        if (chosen.list) {
            print_listing(items);
            return 0;
        }
        fs::path outdir = chosen.operands[1];
        // Made first: a target it cannot name fails the run before anything is written.
        std::string dependencies;
        if (chosen.depfile)
            dependencies = depfile_text({(outdir / ("_" + stem + ".cpp")).string(),
                                         (outdir / ("_" + stem + ".hpp")).string()},
                                        items);
        write_unit(items, stem, outdir, progress_for(items));
        // Written after the unit, so a run that fails while generating does not leave a new
        // dependency file for it.
        if (chosen.depfile) write_text_file(*chosen.depfile, dependencies);
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "quennate: " << error_text(error) << std::endl;
        return 1;
    }
}

}  // namespace quennate
