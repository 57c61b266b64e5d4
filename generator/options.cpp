#include "generator.hpp"

namespace quennate {

std::string usage_text() {
    return R"(Usage: quennate [-s] [-q] [--raw] [--stem NAME] [--depfile FILE] INPUT OUTDIR
       quennate --list [-q] [--stem NAME] INPUT [OUTDIR]
       quennate --stamp FILE [--stem NAME] INPUT [OUTDIR]
       quennate -h | --help | --version

Turns INPUT, a file or a directory tree, into a recreation unit: the C++
sources OUTDIR/_S.hpp and OUTDIR/_S.cpp. Compiled into a program, the unit's
entry function writes the embedded files back below a directory given at run
time, with their exact bytes and permission bits, and changes nothing that is
already right.

  INPUT a regular file  entry function recreate_S::recreate_file(dir)
  INPUT a directory     entry function recreate_S::recreate_tree(dir), one
                        entry for every regular file below it and one for
                        every empty directory (a leaf holding nothing to embed)

Beside it, namespace recreate_S has verify_tree(dir) (verify_file(dir) for a
file), which prints what recreation would change and changes nothing;
list_files(), the embedded files as {path, size, permissions} in entry order;
and read_file(path, content), which gives a file's bytes without any disk.

Options (before or after the operands; "--" ends them):
  -s                    generate the unit (the default action)
  --raw                 store the bytes as they are: beside _S.hpp and _S.cpp
                        (the runtime, whose text never changes with the
                        input) also OUTDIR/_S.data.cpp (the table) and
                        OUTDIR/_S.bin (the bytes, which the assembler reads
                        by its absolute path); compile both sources, with
                        g++ or clang++; OUTDIR must stay where it is
  --stem NAME           unit stem S instead of the one taken from INPUT
  --depfile FILE        also write a Make-style dependency file listing every
                        embedded file and every directory walked
  --list                print each entry that would be embedded, one line
                        each in entry order: relative path, size and octal
                        permission bits, tab separated (an empty directory as
                        its path with a trailing "/", size 0 and "-"); in a
                        path, \ tab line feed and carriage return show as
                        \\ \t \n \r, other control bytes as \xhh; write
                        nothing
  --stamp FILE          for build systems: write FILE, a listing of every
                        path below INPUT with its kind, size, permission bits
                        and times, only when it differs from what FILE holds
                        (the unit's files in OUTDIR are left out); write no unit
  -q, --quiet           print no warnings (errors are still printed)
  -h, --help            print this help
  --version             print the version

Unit stem S: a file's name without its last extension (test1.txt gives
test1; a leading dot belongs to the name, so .bashrc gives _bashrc; a name
without extension is its own stem); a directory's own name (original and
original/ give original). Every character that may not stand in a C++
identifier becomes "_": my-file.v2.txt gives namespace recreate_my_file_v2
and files _my_file_v2.hpp and _my_file_v2.cpp; "2024 data" gives
recreate_2024_data. --stem NAME is mapped the same way, and must give a
non-empty name without "__" that neither begins nor ends with "_".

Entry order: in each directory its regular files by size, then by name (byte
order), then its subdirectories by name. Symbolic links to regular files are
embedded as the files they point to; other links, FIFOs, sockets and devices
are skipped with a warning. Existing unit files are left untouched when their
text would not change; the unit and the dependency file are replaced
together, or not at all when anything fails.

Exit status: 0 done, 1 failed (a message names the path), 2 a wrong command line.

Example:
  quennate -s assets/ build/generated
  # then compile build/generated/_assets.cpp into your program and call
  # recreate_assets::recreate_tree("/where/to/put/them");
)";
}

std::string usage_hint() { return "Try 'quennate --help' for more information.\n"; }

namespace {

// "--name" alone or "--name=value".
bool names(const std::string &argument, const std::string &name) {
    return argument == name || argument.compare(0, name.size() + 1, name + "=") == 0;
}

// The value of "--name=value", or of "--name value" (moving i past it).
bool take_value(const std::vector<std::string> &arguments, std::size_t &i, const std::string &name,
                std::optional<std::string> &into, std::string &error) {
    const std::string &argument = arguments[i];
    if (argument.size() > name.size()) {
        into = argument.substr(name.size() + 1);
    } else if (i + 1 < arguments.size()) {
        into = arguments[++i];
    } else {
        error = "option '" + name + "' requires an argument";
        return false;
    }
    return true;
}

// The stem as it will be spelt, mapped like one taken from INPUT. Refused
// when empty, or when a name made of it (recreate_S, QUENNATE_UNIT_S_HPP,
// _S.hpp) would hold "__", which C++ reserves.
bool check_stem(std::optional<std::string> &stem, std::string &error) {
    std::string mapped = identifier_from(*stem);
    std::string gives = "--stem '" + *stem + "' gives '" + mapped + "', but a stem may not ";
    if (mapped.empty())
        error = "--stem needs a non-empty name";
    else if (mapped.find("__") != std::string::npos)
        error = gives + "hold \"__\"";
    else if (mapped.front() == '_' || mapped.back() == '_')
        error = gives + "begin or end with \"_\"";
    else
        stem = mapped;
    return error.empty();
}

// Takes the option at arguments[i] (and its value); false with error set.
bool take_option(const std::vector<std::string> &arguments, std::size_t &i, options &chosen,
                 std::string &error) {
    const std::string &argument = arguments[i];
    if (argument == "-h" || argument == "--help") chosen.help = true;
    else if (argument == "--version") chosen.version = true;
    else if (argument == "-s") {}
    else if (argument == "--list") chosen.list = true;
    else if (argument == "--raw") chosen.raw = true;
    else if (argument == "-q" || argument == "--quiet") chosen.quiet = true;
    else if (names(argument, "--stem"))
        return take_value(arguments, i, "--stem", chosen.stem, error) && check_stem(chosen.stem, error);
    else if (names(argument, "--depfile"))
        return take_value(arguments, i, "--depfile", chosen.depfile, error);
    else if (names(argument, "--stamp"))
        return take_value(arguments, i, "--stamp", chosen.stamp, error);
    else {
        error = "unrecognized option '" + argument + "'";
        return false;
    }
    return true;
}

bool check_operands(const options &chosen, std::string &error) {
    const std::vector<std::string> &operands = chosen.operands;
    if (operands.empty()) error = "missing INPUT";
    else if (operands.size() == 1 && !chosen.list && !chosen.stamp) error = "missing OUTDIR";
    else if (operands.size() > 2) error = "extra operand '" + operands[2] + "'";
    else if (chosen.list && chosen.depfile) error = "--list writes nothing, so it takes no --depfile";
    else if (chosen.stamp && (chosen.list || chosen.depfile))
        error = "--stamp writes no unit, so it takes no --list or --depfile";
    return error.empty();
}

}  // namespace

std::optional<options> parse_command_line(const std::vector<std::string> &arguments,
                                          std::string &error) {
    options chosen;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (options_ended || argument.empty() || argument[0] != '-' || argument == "-")
            chosen.operands.push_back(argument);
        else if (argument == "--")
            options_ended = true;
        else if (!take_option(arguments, i, chosen, error))
            return std::nullopt;
    }
    if (chosen.help || chosen.version) return chosen;
    if (!check_operands(chosen, error)) return std::nullopt;
    return chosen;
}

}  // namespace quennate
