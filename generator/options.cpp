/*
 * Turns the command line into an options value, or into one error message, and holds the help
 * text. parse_command_line lets getopt_long split the arguments and hands each result to
 * take_option, which stores it and checks the values that can be judged alone. Once all are read,
 * check_operands judges the combination, unless help or version was asked for. The checks share
 * one convention: they write their complaint into error and return whether it is still empty, so
 * error must be empty when they start. The option numbers tie the enum, the long_options table and
 * take_option together.
 */
#include "generator.hpp"

#include <climits>
#include <string_view>

#include <getopt.h>

namespace quennate {

// Nothing in the parser reads this text, so a new or changed option has to be described here by
// hand as well as entered in long_options and take_option. The raw string ends at the first
// closing parenthesis directly followed by a double quote, so the text itself may not hold that
// pair.
std::string usage_text() {
    return R"(Usage: quennate [-s] [-q] [-a] [--raw [--data-path PATH]] [--shared-runtime] [--stem NAME] [--exclude PATTERN]...
                [--depfile FILE] INPUT OUTDIR
       quennate --write-runtime OUTDIR
       quennate --list [-q] [-a] [--stem NAME] [--exclude PATTERN]... INPUT [OUTDIR]
       quennate --stamp FILE [--stem NAME] [--exclude PATTERN]... INPUT [OUTDIR]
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
file, which answers to the tree names too), which prints what recreation
would change and changes nothing; the forms with options,
recreate_tree(dir, options) and verify_tree(dir, options), which return the
changes as data (options: print, keep_existing, remove_extra, durable,
backup_suffix); list_files(), the embedded files as {path, size,
permissions} in entry order; and read_file(path, content) and
find_file(path, bytes), a file's bytes, copied or in place, without any disk.

Options (before or after the operands; "--" ends them; one-letter options
combine, as -qs; a long option may be cut short while it stays unambiguous,
and takes its value as --name=VALUE or --name VALUE):
  -s                    generate the unit (the default action)
  --raw                 store the bytes as they are: beside _S.hpp and _S.cpp
                        (the runtime, whose text never changes with the
                        input) also OUTDIR/_S.data.cpp (the table) and
                        OUTDIR/_S.bin (the bytes, which the assembler reads
                        by its absolute path); compile both sources, with
                        g++ or clang++; OUTDIR must stay where it is
  --shared-runtime      leave the runtime out of the unit: its source holds
                        the unit's table and thin calls into the runtime
                        that --write-runtime writes, which the program (or
                        shared library) compiles once and links with every
                        such unit; for builds with many units
  --write-runtime OUTDIR
                        write only OUTDIR/_quennate_runtime.cpp, that
                        runtime (left untouched when it already holds the
                        same text); its names sit in a namespace named from
                        its own text, so the runtimes of two quennate
                        versions link into one program side by side
  --data-path PATH      with --raw: name the data file in _S.data.cpp as
                        PATH, verbatim, instead of by its absolute path: the
                        path the assembler will open, relative to where the
                        compile (or, with LTO, the link) runs; for hermetic
                        builds, whose compiles see OUTDIR elsewhere
  -a, --archive         record the tree as it is, as tar -xp and rsync -aH
                        restore it: all four of the following
  --symlinks            symbolic links as links, their target text as it is
                        (relative, absolute or dangling), instead of the
                        files they point to
  --times               every entry's modification time, to the nanosecond
                        (files, links and directories)
  --dir-modes           every directory's permission bits, set-ID and
                        sticky bits included
  --hard-links          files that are one inode under several names come
                        back so; with any of these four, identical contents
                        are stored once in the unit
                        With --times or --dir-modes every directory below
                        INPUT gets a row, after everything below it (dir
                        itself stays the caller's); owners, ACLs and
                        extended attributes are still not recorded
  --stem NAME           unit stem S instead of the one taken from INPUT
  --exclude PATTERN     leave out what PATTERN matches below a directory
                        INPUT (repeatable): a shell pattern as fnmatch(3)
                        reads it; without "/" it matches any one file or
                        directory name ('*.o', '.git', '*~'), with "/" the
                        path below INPUT ('build/*.o', '/top-only'; "*"
                        stays within one name); a trailing "/" matches
                        directories only; "*" matches a leading dot too.
                        An excluded directory is not read at all. Files
                        whose names begin with a dot are embedded unless
                        excluded
  --depfile FILE        also write a Make-style dependency file listing every
                        embedded file and every directory walked
  --list                print each entry that would be embedded, one line
                        each in entry order: relative path, size and octal
                        permission bits, tab separated (an empty directory as
                        its path with a trailing "/", size 0 and "-"); in a
                        path, \ tab line feed and carriage return show as
                        \\ \t \n \r, other control bytes as \xhh; write
                        nothing. With --archive's parts a directory shows
                        its bits (with --dir-modes), a link its size (its
                        target's length) and "l -> TARGET", and every line
                        ends with a tab and the modification time (with
                        --times) as SECONDS.NANOSECONDS
  --stamp FILE          for build systems: write FILE, a listing of every
                        path below INPUT with its kind, size, permission bits
                        and times, only when it differs from what FILE holds
                        (the unit's files in OUTDIR and what --exclude
                        matches are left out); write no unit
  -q, --quiet           print no warnings (errors are still printed)
  -h, --help            print this help
  --version             print the version

Unit stem S: a file's name without its last extension (test1.txt gives
test1; a leading dot belongs to the name; a name without extension is its
own stem); a directory's own name (original and original/ give original).
Every character that may not stand in a C++ identifier becomes "_", each
run of "_" becomes one, and a "_" at either end is dropped, so that no name
made of S is one C++ reserves: my-file.v2.txt gives namespace
recreate_my_file_v2 and files _my_file_v2.hpp and _my_file_v2.cpp; "2024
data" gives recreate_2024_data; .bashrc gives bashrc; __init__.py gives
init. A name with nothing left (such as "-") needs --stem. --stem NAME is
mapped to identifier characters only, and must give a non-empty name
without "__" that neither begins nor ends with "_".

Entry order: in each directory its regular files by size, then by name (byte
order), then its subdirectories by name (with --times or --dir-modes, each
directory then its own row). Without --symlinks, symbolic links to regular
files are embedded as the files they point to and other links are skipped
with a warning; FIFOs, sockets and devices are always skipped with one.
Existing unit files are left untouched when their text would not change;
the unit and the dependency file are replaced together, or not at all when
anything fails.

The unit's functions sit in an inline namespace named from a digest of the
stem and the entries' paths (recreate_S::unit_<digest>), so two units of one
stem with different paths linked into one program each serve their own
callers; the header does not change with the entries' bytes or bits.

Exit status: 0 done, 1 failed (a message names the path), 2 a wrong command line.

Example:
  quennate -s --exclude '*~' assets/ build/generated
  # then compile build/generated/_assets.cpp into your program and call
  # recreate_assets::recreate_tree("/where/to/put/them");
)";
}

// Ends in a newline because main prints it last, straight after the line with the error.
std::string usage_hint() { return "Try 'quennate --help' for more information.\n"; }

namespace {

// Options with no one-letter form are known by these values.
enum : int {
    // Starting at 256 keeps these above every one-byte character, so they cannot meet a letter
    // such as 'q', the value 1 of an operand, or getopt's own '?' and ':'.
    version_option = 256,
    list_option,
    stem_option,
    depfile_option,
    stamp_option,
    exclude_option,
    raw_option,
    shared_runtime_option,
    write_runtime_option,
    data_path_option,
    links_option,
    times_option,
    dir_modes_option,
    hard_links_option,
};

// With a null flag, getopt_long returns the row's last field. A long option that has a letter
// carries that letter, so --quiet and -q arrive as the same value and need one case. The row of
// nulls ends the table for getopt_long and for the loops in long_name and long_option_problem, so
// new rows go above it.
const struct ::option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {"list", no_argument, nullptr, list_option},
    {"quiet", no_argument, nullptr, 'q'},
    {"stem", required_argument, nullptr, stem_option},
    {"depfile", required_argument, nullptr, depfile_option},
    {"stamp", required_argument, nullptr, stamp_option},
    {"exclude", required_argument, nullptr, exclude_option},
    {"raw", no_argument, nullptr, raw_option},
    {"shared-runtime", no_argument, nullptr, shared_runtime_option},
    {"write-runtime", no_argument, nullptr, write_runtime_option},
    {"data-path", required_argument, nullptr, data_path_option},
    {"archive", no_argument, nullptr, 'a'},
    {"symlinks", no_argument, nullptr, links_option},
    {"times", no_argument, nullptr, times_option},
    {"dir-modes", no_argument, nullptr, dir_modes_option},
    {"hard-links", no_argument, nullptr, hard_links_option},
    {nullptr, 0, nullptr, 0},
};
// "-": operands come back in place, as value 1, whatever POSIXLY_CORRECT
// says; ":": no message of getopt's own, a missing value comes back as ':'.
constexpr char short_options[] = "-:ahqs";

// The stem as it will be spelt, mapped like one taken from INPUT. Refused
// when empty, or when a name made of it (recreate_S, QUENNATE_UNIT_S_HPP,
// _S.hpp) would hold "__", which C++ reserves.
bool check_stem(std::optional<std::string> &stem, std::string &error) {
    // stem must hold a value here. The checks look at the mapped name, not at what was typed: a
    // mapped "a__b" fails the second test and "_a" the third. Only a name that passes replaces the
    // typed one, so later code sees the final spelling.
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
    // True only if error was empty on entry too; parse_command_line clears it before the first
    // option.
    return error.empty();
}

// The data file's path as the assembler opens it: one it could open.
bool check_data_path(const std::optional<std::string> &path, std::string &error) {
    // path must hold a value. PATH_MAX counts the closing null, hence ">=": with a PATH_MAX of
    // 4096 the longest path accepted has 4095 bytes. The path is not changed or looked up, as the
    // help promises it is used verbatim.
    if (path->empty())
        error = "--data-path needs a non-empty path";
    else if (path->size() >= PATH_MAX)
        error = "--data-path is longer than a path may be (PATH_MAX)";
    return error.empty();
}

// Takes one option getopt_long recognised; false with error set.
bool take_option(int option, const char *value, options &chosen, std::string &error) {
    // value is null for an option that takes none, so only the cases of operands and of options
    // with a required argument may use it.
    switch (option) {
        // The leading "-" in short_options makes getopt_long return each operand as 1, so operands
        // are collected in the order given, even between options.
        case 1: chosen.operands.push_back(value); break;
        case 'h': chosen.help = true; break;
        case version_option: chosen.version = true; break;
        // Generating is what happens when no other action is chosen, so there is nothing to
        // record, and -s beside --list does not conflict.
        case 's': break;
        case list_option: chosen.list = true; break;
        case raw_option: chosen.raw = true; break;
        case shared_runtime_option: chosen.shared_runtime = true; break;
        case write_runtime_option: chosen.write_runtime = true; break;
        case 'q': chosen.quiet = true; break;
        // The parts are or-ed in, so they add up in any order and a repeated one changes nothing;
        // no option takes a part away again.
        case 'a': chosen.archive |= archive_all; break;
        case links_option: chosen.archive |= archive_links; break;
        case times_option: chosen.archive |= archive_times; break;
        case dir_modes_option: chosen.archive |= archive_dir_modes; break;
        case hard_links_option: chosen.archive |= archive_hard_links; break;
        // A repeated --stem replaces the one before, but each is checked as it comes, so a bad
        // first name is refused even when a good one follows.
        case stem_option: chosen.stem = value; return check_stem(chosen.stem, error);
        case depfile_option: chosen.depfile = value; break;
        case stamp_option: chosen.stamp = value; break;
        // The value is stored first and checked in place; a refusal makes parse_command_line drop
        // chosen as a whole.
        case data_path_option: return check_data_path(chosen.data_path = value, error);
        case exclude_option:
            // The answer is itself the message, empty for a usable pattern. Patterns pile up in
            // the order given, unlike --stem or --depfile, where the last one counts.
            error = exclusion_problem(value);
            chosen.exclude.push_back(value);
            return error.empty();
    }
    // A value without a case also ends here and is silently accepted, so an option added to the
    // table needs a case above.
    return true;
}

// Spells an option for a message from its number alone: stem_option gives "--stem", and 'q' gives
// "--quiet" even if the letter was typed. Only a value with no row in the table falls through to
// the one-letter form.
std::string long_name(int option) {
    for (const struct ::option *o = long_options; o->name; ++o)
        if (o->val == option) return std::string("--") + o->name;
    return "-" + std::string(1, static_cast<char>(option));
}

// What getopt_long refused in argument ("--name[=value]"): a name no
// option begins with, one several begin with, or a value for an option
// that takes none.
std::string long_option_problem(const std::string &argument) {
    // For "--stem=x" the "=" is at 6, so 4 characters are taken from position 2: "stem". Without
    // "=", find gives npos, and npos - 2 is still far past the end, so the whole rest is taken.
    std::string name = argument.substr(2, argument.find('=') - 2);
    std::vector<const struct ::option *> candidates;
    for (const struct ::option *o = long_options; o->name; ++o) {
        // A full name settles the matter, even if it should also begin a longer one.
        if (name == o->name) {
            candidates = {o};
            break;
        }
        // Collects what a shortened name could mean: "--ste" leaves stem alone, "--st" leaves stem
        // and stamp.
        if (std::string_view(o->name).substr(0, name.size()) == name) candidates.push_back(o);
    }
    // An empty name, as in "--=x", begins every option; without the second test it would be
    // reported as ambiguous with the entire table listed.
    if (candidates.empty() || name.empty()) return "unrecognized option '" + argument + "'";
    if (candidates.size() > 1) {
        std::string problem = "option '--" + name + "' is ambiguous; possibilities:";
        for (const struct ::option *o : candidates) problem += std::string(" '--") + o->name + "'";
        return problem;
    }
    // With one candidate the name was good, so what getopt_long refused was the value, as in
    // "--quiet=1".
    return std::string("option '--") + candidates[0]->name + "' doesn't allow an argument";
}

// --write-runtime writes one file and reads no input: it takes OUTDIR alone.
bool check_runtime_operands(const options &chosen, std::string &error) {
    // The one operand is OUTDIR here, not INPUT, so operands[1] is already one too many. The count
    // is tested first, and only the first problem found is reported.
    if (chosen.operands.empty()) error = "missing OUTDIR";
    else if (chosen.operands.size() > 1) error = "extra operand '" + chosen.operands[1] + "'";
    else if (chosen.list || chosen.stamp || chosen.depfile || chosen.raw || chosen.shared_runtime ||
             chosen.stem || !chosen.exclude.empty() || chosen.archive != 0)
        error = "--write-runtime writes the runtime alone, so it takes no other option but -q";
    return error.empty();
}

// Gives the first problem found, operands before combinations. --list and --stamp are content with
// INPUT alone, and OUTDIR is then optional; otherwise both are needed. A third operand is named in
// the message, so "--list a b c" complains about 'c'.
bool check_operands(const options &chosen, std::string &error) {
    const std::vector<std::string> &operands = chosen.operands;
    // Must come first: the tests below would take the single OUTDIR for an INPUT and report OUTDIR
    // as missing.
    if (chosen.write_runtime) return check_runtime_operands(chosen, error);
    if (operands.empty()) error = "missing INPUT";
    else if (operands.size() == 1 && !chosen.list && !chosen.stamp) error = "missing OUTDIR";
    else if (operands.size() > 2) error = "extra operand '" + operands[2] + "'";
    else if (chosen.list && chosen.depfile) error = "--list writes nothing, so it takes no --depfile";
    // Both list the same entries, and the stamp leaves out both forms' files
    // whichever is asked for: --raw would change nothing there.
    else if (chosen.list && chosen.raw) error = "--list lists what either form embeds, so it takes no --raw";
    else if (chosen.stamp && (chosen.list || chosen.depfile || chosen.raw))
        error = "--stamp writes no unit, so it takes no --list, --depfile or --raw";
    else if (chosen.data_path && !chosen.raw)
        error = "--data-path names a raw unit's data file, so it needs --raw";
    // As in the other checks, an empty error means that nothing was wrong.
    return error.empty();
}

}  // namespace

// Gives the options with error empty, or nothing with error holding a message without its newline.
// arguments must not include the program's name. getopt_long keeps its position in global
// variables, so two parses may not run at the same time.
std::optional<options> parse_command_line(const std::vector<std::string> &arguments,
                                          std::string &error) {
    // getopt_long works on a C argument vector and moves nothing in it here.
    std::vector<std::string> texts = {"quennate"};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : texts) argv.push_back(text.data());
    // A C argument vector ends in a null pointer, which argc does not count.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(texts.size());

    options chosen;
    error.clear();
    ::optind = 0;  // a fresh parse, even after an earlier one
    ::opterr = 0;
    for (;;) {
        // Noted before the call because getopt_long moves optind on once an argument is used up.
        // In "-qz" both letters are read with at = 1, as optind only moves after the last letter.
        // At the first call optind is still 0, which stands for a start at 1.
        const int at = ::optind == 0 ? 1 : ::optind;  // the argument being read
        const int option = ::getopt_long(argc, argv.data(), short_options, long_options, nullptr);
        if (option == -1) break;
        const std::string argument = at < argc ? texts[at] : "";
        if (option == '?') {
            // A long option is explained from the argument's whole text. For a short one optopt
            // holds the refused letter, so "-qz" complains about '-z' and not about the group.
            error = argument.compare(0, 2, "--") == 0
                        ? long_option_problem(argument)
                        : "unrecognized option '-" + std::string(1, static_cast<char>(::optopt)) + "'";
            return std::nullopt;
        }
        if (option == ':') {
            // optopt holds the number of the option left without its value, which long_name turns
            // back into the full name even if it was typed shortened.
            error = "option '" + long_name(::optopt) + "' requires an argument";
            return std::nullopt;
        }
        // take_option has filled error when it returns false. Parsing stops there, so of several
        // mistakes the first on the command line is reported.
        if (!take_option(option, ::optarg, chosen, error)) return std::nullopt;
    }
    // After "--", the rest are operands.
    for (int i = ::optind; i < argc; ++i) chosen.operands.push_back(texts[i]);
    // Before the operand checks, so that --help works without INPUT and OUTDIR. A wrong option is
    // still refused beside it, as the loop has read every option by now.
    if (chosen.help || chosen.version) return chosen;
    if (!check_operands(chosen, error)) return std::nullopt;
    return chosen;
}

}  // namespace quennate
