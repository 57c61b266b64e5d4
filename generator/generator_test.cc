#include "generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

#include "test_support.hpp"

using namespace quennate;
using test_support::command_result;
using test_support::read_file;
using test_support::scratch_directory;
using test_support::shell_quoted;
using test_support::write_file;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

std::vector<std::string> relative_paths(const inventory &items) {
    std::vector<std::string> paths;
    for (const entry &item : items.entries) paths.push_back(item.relative_path);
    return paths;
}

std::vector<std::string> warnings_of(const fs::path &input, inventory *items = nullptr) {
    std::vector<std::string> warnings;
    inventory found =
        collect_inventory(input, {}, [&](const std::string &text) { warnings.push_back(text); });
    if (items) *items = found;
    return warnings;
}

}  // namespace

TEST(Stem, FromInputNames) {
    scratch_directory scratch;
    struct {
        std::string name;
        bool directory;
        std::string stem;
    } cases[] = {
        {"test1.txt", false, "test1"},
        {"my-file.v2.txt", false, "my_file_v2"},
        {"2024 data", false, "2024_data"},
        {".bashrc", false, "bashrc"},
        {"Makefile", false, "Makefile"},
        {"archive.tar.gz", false, "archive_tar"},
        {"caf\xc3\xa9.txt", false, "caf"},
        {"\xc3\xbc" "ber", false, "ber"},
        {"my--file", false, "my_file"},
        {"__init__.py", false, "init"},
        {"a_-_b.txt", false, "a_b"},
        {"snake_case_ok", true, "snake_case_ok"},
        {"original", true, "original"},
        {"my.assets", true, "my_assets"},
        {"_private_", true, "private"},
    };
    for (const auto &c : cases) {
        fs::path input = scratch / c.name;
        if (c.directory)
            fs::create_directories(input);
        else
            write_file(input, "", rw_owner);
        EXPECT_EQ(stem_for_input(input), c.stem) << c.name;
    }
    fs::create_directories(scratch / "original");
    EXPECT_EQ(stem_for_input((scratch / "original").string() + "/"), "original");
    EXPECT_EQ(stem_for_input((scratch / "original").string() + "/."), "original");
}

// Nothing left of the name: the error asks for a stem of one's own.
TEST(Stem, NoneWhenNothingIsLeftOfTheName) {
    scratch_directory scratch;
    for (std::string name : {"-", "___", "\xc3\xbc", ".-."}) {
        write_file(scratch / name, "", rw_owner);
        try {
            stem_for_input(scratch / name);
            ADD_FAILURE() << "a stem for " << name;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(error.what(), "cannot derive a unit stem from \"" + (scratch / name).string() +
                                        "\": its name holds no letter or digit; give one with --stem");
        }
    }
    EXPECT_THROW(stem_for_input("/"), std::runtime_error);
}

TEST(Stem, GivesTheUnitFileNames) {
    unit_file_names names = unit_files_for("my_file_v2");
    EXPECT_EQ(names.header, "_my_file_v2.hpp");
    EXPECT_EQ(names.source, "_my_file_v2.cpp");
}

namespace {

std::string digest_of_pieces(std::string_view text, std::size_t piece) {
    text_digest digest;
    for (std::size_t at = 0; at < text.size(); at += piece) digest.add(text.substr(at, piece));
    return digest.hex();
}

}  // namespace

TEST(Digest, TheSameTextGivesTheSameDigestHoweverItIsCut) {
    const std::string text = test_support::random_bytes(1000, 3);
    const std::string whole = digest_of_pieces(text, text.size());
    EXPECT_EQ(whole.size(), 16u);
    EXPECT_EQ(whole.find_first_not_of("0123456789abcdef"), std::string::npos) << whole;
    for (std::size_t piece : {1, 3, 7, 8, 31, 32, 33, 64, 999})
        EXPECT_EQ(digest_of_pieces(text, piece), whole) << "in pieces of " << piece;
    text_digest with_empty_pieces;
    with_empty_pieces.add("");
    with_empty_pieces.add(text);
    with_empty_pieces.add("");
    EXPECT_EQ(with_empty_pieces.hex(), whole);
}

// Each byte changed anywhere (in a whole block or in the tail), and each
// length, gives a digest of its own.
TEST(Digest, AnyChangeGivesAnotherDigest) {
    const std::string text = test_support::random_bytes(300, 5);
    std::set<std::string> seen = {digest_of_pieces(text, 17)};
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::string changed = text;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        EXPECT_TRUE(seen.insert(digest_of_pieces(changed, 17)).second) << "byte " << at;
    }
    for (std::size_t length = 0; length < 100; ++length)
        EXPECT_TRUE(seen.insert(digest_of_pieces(std::string(length, '\0'), 5)).second) << length;
}

TEST(CppStringLiteral, EscapesEverythingThatCouldChangeTheCode) {
    struct {
        std::string bytes;
        std::string literal;
    } cases[] = {
        {"plain name.txt", "\"plain name.txt\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"what?\?=.txt", "\"what\\?\\?=.txt\""},
        {"line\nbreak", "\"line\\012break\""},
        {"*/ end", "\"*/ end\""},
        {"\x01" "7", "\"\\0017\""},  // fixed-width octal: the digit after stays a digit
        {"caf\xc3\xa9", "\"caf\\303\\251\""},
        {"\xff\xfe", "\"\\377\\376\""},
    };
    for (const auto &c : cases) EXPECT_EQ(cpp_string_literal(c.bytes), c.literal) << c.bytes;
}

TEST(Inventory, EntryOrderIsFilesBySizeThenNameThenSubdirectories) {
    scratch_directory scratch;
    fs::path original = scratch / "original";
    write_file(original / "test1.txt", std::string(58, 'a'), rw_owner);
    write_file(original / "test2.bin", std::string(9, 'b'), fs::perms::owner_all);
    write_file(original / "test3.sh", std::string(48, 'c'), fs::perms::owner_all);
    write_file(original / "subdir" / "nested.txt", std::string(31, 'd'), fs::perms::owner_read);
    write_file(original / "small.txt", "x", rw_owner);
    // Same size: byte order of names, so "B" < "a" and 0xC3 after ASCII.
    write_file(original / "same" / "b", "12", rw_owner);
    write_file(original / "same" / "a", "12", rw_owner);
    write_file(original / "same" / "B", "12", rw_owner);
    write_file(original / "same" / "\xc3\xa9", "12", rw_owner);
    write_file(original / "same" / "z", "1", rw_owner);
    write_file(original / "same" / "deeper" / "f", "", rw_owner);
    write_file(original / "Zeta" / "f", "", rw_owner);

    inventory items;
    EXPECT_TRUE(warnings_of(original, &items).empty());
    EXPECT_FALSE(items.single_file);
    EXPECT_EQ(relative_paths(items),
              (std::vector<std::string>{"small.txt", "test2.bin", "test3.sh", "test1.txt",
                                        "Zeta/f", "same/z", "same/B", "same/a", "same/b",
                                        "same/\xc3\xa9", "same/deeper/f", "subdir/nested.txt"}));
    EXPECT_EQ(items.entries[0].size, 1u);
    EXPECT_EQ(items.entries[2].permissions, fs::perms::owner_all);
    EXPECT_EQ(items.directories.size(), 5u);  // original, Zeta, same, same/deeper, subdir
}

// A leaf holding nothing to embed is recorded where the walk descends into
// it; a directory with files or subdirectories, the input itself, and a
// directory holding only the generator's own files are not.
TEST(Inventory, EmptyLeafDirectoriesAreRecordedInEntryOrder) {
    scratch_directory scratch;
    fs::path tree = scratch / "tree";
    write_file(tree / "top.txt", "t", rw_owner);
    fs::create_directories(tree / "a empty");
    fs::create_directories(tree / "b" / "c empty");
    write_file(tree / "b" / "file", "f", rw_owner);
    fs::create_directories(tree / "d" / "e" / "f empty");
    fs::create_directories(tree / "g only a fifo");
    ASSERT_EQ(::mkfifo((tree / "g only a fifo" / "fifo").c_str(), 0600), 0);
    write_file(tree / "h out" / "_tree.cpp", "old unit", rw_owner);
    write_file(tree / "i temporaries" / ".quennate-out-a1B2c3", "left by a killed run", rw_owner);

    std::vector<std::string> warnings;
    inventory items = collect_inventory(tree, {"h out/_tree.cpp"},
                                        [&](const std::string &w) { warnings.push_back(w); });
    EXPECT_EQ(relative_paths(items),
              (std::vector<std::string>{"top.txt", "a empty", "b/file", "b/c empty",
                                        "d/e/f empty", "g only a fifo"}));
    for (const entry &item : items.entries) {
        SCOPED_TRACE(item.relative_path);
        bool directory = item.relative_path.find("empty") != std::string::npos ||
                         item.relative_path == "g only a fifo";
        EXPECT_EQ(item.directory, directory);
        if (directory) {
            EXPECT_EQ(item.size, 0u);
        }
    }
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "skipping a file named like quennate's own temporary files: " +
                                (tree / "i temporaries" / ".quennate-out-a1B2c3").string(),
                            "skipping what is not a regular file: " +
                                (tree / "g only a fifo" / "fifo").string()}));

    fs::create_directories(scratch / "nothing");
    EXPECT_TRUE(collect_inventory(scratch / "nothing", {}, [](const std::string &) {}).entries.empty());
}

// OUTDIR and the directories above the run's own files exist before those
// files do (the run, or a build system, makes them first): they are never
// leaves of the input, or the first run would record what the next drops.
TEST(Inventory, DirectoriesOnTheWayToOwnOutputAreNeverEmptyLeaves) {
    struct {
        const char *what;
        std::vector<std::string> directories;
        std::vector<std::string> excluded;
        std::vector<std::string> expected;
    } cases[] = {
        {"empty OUTDIR", {"gen"}, {"gen/_tree.hpp", "gen/_tree.cpp"}, {"top.txt"}},
        {"empty OUTDIR below empty directories", {"a/b/gen"}, {"a/b/gen/_tree.hpp"}, {"top.txt"}},
        {"dependency file's directory", {"deps/d"}, {"deps/d/unit.d"}, {"top.txt"}},
        {"a sibling stays a leaf", {"gen", "gem", "a/gen x"}, {"gen/_tree.hpp"},
         {"top.txt", "a/gen x", "gem"}},
        {"a name that only begins like it", {"ge", "gen"}, {"gen/_tree.hpp"}, {"top.txt", "ge"}},
        {"an excluded file is no directory", {"gen"}, {"gen"}, {"top.txt", "gen"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        fs::path tree = scratch / "tree";
        write_file(tree / "top.txt", "t", rw_owner);
        for (const std::string &directory : c.directories) fs::create_directories(tree / directory);
        inventory items = collect_inventory(tree, c.excluded, [](const std::string &) {});
        EXPECT_EQ(relative_paths(items), c.expected);
    }
}

// Every byte that could end a line or a field, or fake one, is escaped;
// the rest, UTF-8 included, shows as it is.
TEST(Listing, PathsAreEscapedSoNoNameCanForgeALine) {
    struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"back\\slash", "back\\\\slash"},
        {"tab\there", "tab\\there"},
        {"line\nfeed", "line\\nfeed"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \"quoted\" space", "caf\xc3\xa9 \"quoted\" space"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        EXPECT_EQ(escaped_for_listing(c.path), c.shown);
    }
}

TEST(Inventory, OnlyTheGeneratorsOwnTemporaryPatternIsLeftOut) {
    struct {
        const char *name;
        bool own;
    } cases[] = {
        {".quennate-out-a1B2c3", true},  {".quennate-out-XXXXXX", true},
        {".quennate-out-a1B2c", false},  {".quennate-out-a1B2c3d", false},
        {"quennate-out-a1B2c3", false},  {".quennate-a1B2c3", false},
    };
    scratch_directory scratch;
    std::vector<std::string> expected, expected_warnings;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_own_temporary(c.name), c.own);
        write_file(scratch / "tree" / c.name, "x", rw_owner);
        if (!c.own) expected.push_back(c.name);
        if (c.own)
            expected_warnings.push_back("skipping a file named like quennate's own temporary files: " +
                                        (scratch / "tree" / c.name).string());
    }
    std::sort(expected.begin(), expected.end());
    std::sort(expected_warnings.begin(), expected_warnings.end());
    inventory items;
    std::vector<std::string> warnings = warnings_of(scratch / "tree", &items);
    EXPECT_EQ(relative_paths(items), expected);
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, expected_warnings) << "each one left out is named";
}

TEST(Inventory, SingleFileIsOneEntryNamedAfterIt) {
    scratch_directory scratch;
    write_file(scratch / "test1.txt", "abc", rw_owner);
    inventory items;
    warnings_of(scratch / "test1.txt", &items);
    EXPECT_TRUE(items.single_file);
    EXPECT_EQ(relative_paths(items), std::vector<std::string>{"test1.txt"});
    EXPECT_EQ(items.entries[0].permissions, rw_owner);
}

TEST(Inventory, LinksAndSpecialFilesAreSkippedEachWithItsOwnWarning) {
    scratch_directory scratch;
    fs::path tree = scratch / "tree";
    write_file(scratch / "outside.txt", "linked", fs::perms::owner_all);
    write_file(tree / "real.txt", "r", rw_owner);
    fs::create_symlink(scratch / "outside.txt", tree / "link.txt");
    ASSERT_EQ(::mkfifo((scratch / "outside fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    struct {
        const char *name;
        fs::path target;
        std::string warning;
    } links[] = {
        {"to a directory", "..", "not descending into symbolic link to a directory: "},
        {"to a fifo", scratch / "outside fifo", "skipping symbolic link to a FIFO: "},
        {"to a device", "/dev/null", "skipping symbolic link to a device: "},
        {"loop", "loop", "skipping symbolic link loop: "},
        {"dangling", scratch / "missing", "skipping dangling symbolic link: "},
    };
    std::vector<std::string> expected;
    for (const auto &link : links) {
        fs::create_symlink(link.target, tree / link.name);
        expected.push_back(link.warning + (tree / link.name).string());
    }
    expected.push_back("skipping what is not a regular file: " + (tree / "fifo").string());

    inventory items;
    std::vector<std::string> warnings = warnings_of(tree, &items);
    EXPECT_EQ(relative_paths(items), (std::vector<std::string>{"real.txt", "link.txt"}));
    EXPECT_EQ(items.entries[1].size, 6u);
    EXPECT_EQ(items.entries[1].permissions, fs::perms::owner_all);
    std::sort(warnings.begin(), warnings.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(warnings, expected);
}

// Never opened, so a FIFO cannot block; the message names the kind and the
// path, with no error number's text.
TEST(Inventory, SpecialInputIsRefusedByKind) {
    scratch_directory scratch;
    ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", scratch / "null link");
    struct {
        fs::path input;
        std::string message;
    } cases[] = {
        {scratch / "pipe", "input is a FIFO, not a regular file or directory: " + (scratch / "pipe").string()},
        {"/dev/null", "input is a device, not a regular file or directory: /dev/null"},
        {scratch / "null link",
         "input is a device, not a regular file or directory: " + (scratch / "null link").string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        try {
            collect_inventory(c.input, {}, [](const std::string &) {});
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(Inventory, ExcludedNamesAreLeftOut) {
    scratch_directory scratch;
    write_file(scratch / "tree" / "keep", "k", rw_owner);
    write_file(scratch / "tree" / "out" / "_tree.cpp", "old unit", rw_owner);
    inventory items = collect_inventory(scratch / "tree", {"out/_tree.cpp", "out/_tree.hpp"},
                                        [](const std::string &) {});
    EXPECT_EQ(relative_paths(items), std::vector<std::string>{"keep"});
}

TEST(Exclusion, PatternsMatchOneNameOrThePathBelowTheInput) {
    struct {
        const char *pattern;
        const char *relative;
        bool directory;
        bool excluded;
    } cases[] = {
        // without "/": any one name, at any depth, file or directory
        {".git", ".git", true, true},
        {".git", "sub/.git", true, true},
        {".git", "sub/.gitignore", false, false},
        {"*.pyc", "a/b/m.pyc", false, true},
        {"*.pyc", "m.pyc.txt", false, false},
        {"*~", ".bashrc~", false, true},        // "*" matches a leading dot
        {"*", ".hidden", false, true},
        {"?.o", "a.o", false, true},
        {"?.o", "ab.o", false, false},
        {"[ab].txt", "b.txt", false, true},
        {"[!ab].txt", "b.txt", false, false},
        {"\\*", "*", false, true},             // an escaped "*" is itself
        {"\\*", "x", false, false},
        {"build", "build", false, true},        // a file of that name too
        {"sub", "sub/inner", false, false},     // names, not prefixes: the walk drops sub itself
        // with "/": the whole path below the input, "*" within one name
        {"build/*.o", "build/x.o", false, true},
        {"build/*.o", "build/deep/x.o", false, false},
        {"build/*.o", "src/build/x.o", false, false},
        {"*/x.o", "build/x.o", false, true},
        {"*/x.o", "x.o", false, false},
        {"/top", "top", true, true},            // a leading "/" only anchors it
        {"/top", "sub/top", true, false},
        {"a/b", "a/b", true, true},
        // a trailing "/": directories only
        {"cache/", "cache", true, true},
        {"cache/", "cache", false, false},
        {"cache/", "x/cache", true, true},
        {"x/cache/", "x/cache", true, true},
        {"x/cache/", "x/cache", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.relative);
        EXPECT_EQ(excluded_by_pattern(c.relative, c.directory, {c.pattern}), c.excluded);
    }
    EXPECT_FALSE(excluded_by_pattern("a", false, {}));
    EXPECT_TRUE(excluded_by_pattern("a.o", false, {"*.pyc", "*.o"}));
}

// An excluded directory is never read: what is inside cannot warn, is not a
// dependency, and does not count. A directory left with only excluded
// names is an empty leaf, as it will be recreated.
TEST(Inventory, ExcludedDirectoriesAreNotWalked) {
    scratch_directory scratch;
    const fs::path input = scratch / "in";
    write_file(input / "keep.txt", "k", rw_owner);
    write_file(input / "keep~", "backup", rw_owner);
    write_file(input / ".git" / "HEAD", "ref", rw_owner);
    fs::create_symlink("nowhere", input / ".git" / "dangling");
    write_file(input / "sub" / "__pycache__" / "m.pyc", "p", rw_owner);
    write_file(input / "sub" / "m.py", "m", rw_owner);
    write_file(input / "only_objects" / "a.o", "o", rw_owner);
    std::vector<std::string> warnings;
    inventory items = collect_inventory(
        input, {}, [&](const std::string &text) { warnings.push_back(text); },
        {".git", "__pycache__/", "*~", "*.o"});
    EXPECT_EQ(relative_paths(items),
              (std::vector<std::string>{"keep.txt", "only_objects", "sub/m.py"}));
    EXPECT_TRUE(items.entries[1].directory);
    EXPECT_EQ(warnings, std::vector<std::string>{});
    for (const fs::path &walked : items.directories)
        EXPECT_EQ(walked.string().find(".git"), std::string::npos) << walked;
    EXPECT_EQ(items.directories.size(), 3u);  // in, only_objects, sub
}

// Exclusions are for what lies below a directory: a file given as the
// input is embedded whatever they say.
TEST(Inventory, ASingleFileInputIsNeverExcluded) {
    scratch_directory scratch;
    write_file(scratch / "a.o", "o", rw_owner);
    inventory items = collect_inventory(scratch / "a.o", {}, [](const std::string &) {}, {"*.o"});
    EXPECT_EQ(relative_paths(items), std::vector<std::string>{"a.o"});
}

TEST(Inventory, MissingInputIsAnErrorNamingIt) {
    scratch_directory scratch;
    try {
        warnings_of(scratch / "nowhere");
        FAIL() << "no error";
    } catch (const fs::filesystem_error &error) {
        EXPECT_EQ(error.path1(), scratch / "nowhere");
    }
}

TEST(CommandLine, AcceptedForms) {
    using strings = std::vector<std::string>;
    struct {
        strings arguments;
        strings operands;
        std::string stem;
        bool list;
        bool quiet;
        strings exclude = {};
        std::string stamp = "";
    } cases[] = {
        {{"-s", "in", "out"}, {"in", "out"}, "", false, false},
        {{"in", "out", "-s"}, {"in", "out"}, "", false, false},
        {{"in", "out"}, {"in", "out"}, "", false, false},
        {{"--stem", "my-name", "in", "out"}, {"in", "out"}, "my_name", false, false},
        {{"in", "--stem=abc", "out"}, {"in", "out"}, "abc", false, false},
        {{"--stem", "a_b", "in", "out"}, {"in", "out"}, "a_b", false, false},
        {{"--stem", "9 lives", "in", "out"}, {"in", "out"}, "9_lives", false, false},
        {{"--list", "in"}, {"in"}, "", true, false},
        {{"--", "-odd", "out"}, {"-odd", "out"}, "", false, false},
        {{"in", "--", "--list"}, {"in", "--list"}, "", false, false},
        {{"-", "out"}, {"-", "out"}, "", false, false},
        {{"", "out"}, {"", "out"}, "", false, false},
        {{"-q", "in", "out"}, {"in", "out"}, "", false, true},
        {{"--list", "in", "--quiet"}, {"in"}, "", true, true},
        // one-letter options together, in any order
        {{"-sq", "in", "out"}, {"in", "out"}, "", false, true},
        {{"-qs", "in", "out"}, {"in", "out"}, "", false, true},
        // long options cut short while they stay unambiguous
        {{"--li", "in"}, {"in"}, "", true, false},
        {{"--q", "--l", "in"}, {"in"}, "", true, true},
        {{"--ste=x", "in", "out"}, {"in", "out"}, "x", false, false},
        {{"--sta", "s", "in"}, {"in"}, "", false, false, {}, "s"},
        // a value that looks like an option is still the value
        {{"--exclude", "-q", "in", "out"}, {"in", "out"}, "", false, false, {"-q"}},
        // --exclude repeats and keeps its order
        {{"--exclude", "*.o", "in", "--exclude=.git", "--ex", "a/b", "out"}, {"in", "out"}, "",
         false, false, {"*.o", ".git", "a/b"}},
        {{"--raw", "in", "out"}, {"in", "out"}, "", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        std::string error;
        std::optional<options> parsed = parse_command_line(c.arguments, error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->operands, c.operands);
        EXPECT_EQ(parsed->stem.value_or(""), c.stem);
        EXPECT_EQ(parsed->list, c.list);
        EXPECT_EQ(parsed->quiet, c.quiet);
        EXPECT_EQ(parsed->exclude, c.exclude);
        EXPECT_EQ(parsed->stamp.value_or(""), c.stamp);
        EXPECT_EQ(parsed->raw, c.arguments[0] == "--raw");
    }
}

// Each refusal is one line naming the problem (the command line test checks
// what the program prints around it).
TEST(CommandLine, RejectedForms) {
    struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{}, "missing INPUT"},
        {{"-s", "in"}, "missing OUTDIR"},
        {{"a", "b", "c"}, "extra operand 'c'"},
        {{"--bogus", "in", "out"}, "unrecognized option '--bogus'"},
        {{"--bogus=1", "in", "out"}, "unrecognized option '--bogus=1'"},
        {{"--stemx", "in", "out"}, "unrecognized option '--stemx'"},
        {{"-x", "in", "out"}, "unrecognized option '-x'"},
        {{"-qx", "in", "out"}, "unrecognized option '-x'"},
        {{"-xq", "in", "out"}, "unrecognized option '-x'"},
        {{"--s", "x", "in", "out"}, "option '--s' is ambiguous; possibilities: '--stem' '--stamp' '--shared-runtime' '--symlinks'"},
        {{"--st=x", "in", "out"}, "option '--st' is ambiguous; possibilities: '--stem' '--stamp'"},
        {{"--help=yes"}, "option '--help' doesn't allow an argument"},
        {{"--li=1", "in"}, "option '--list' doesn't allow an argument"},
        {{"in", "out", "--stem"}, "option '--stem' requires an argument"},
        {{"in", "out", "--ste"}, "option '--stem' requires an argument"},
        {{"in", "--exclude"}, "option '--exclude' requires an argument"},
        {{"in", "--stamp"}, "option '--stamp' requires an argument"},
        {{"--stem", "", "in", "out"}, "--stem needs a non-empty name"},
        {{"--list"}, "missing INPUT"},
        {{"--list", "in", "out", "more"}, "extra operand 'more'"},
        {{"--stem", "a__b", "in", "out"}, "--stem 'a__b' gives 'a__b', but a stem may not hold \"__\""},
        {{"--stem", "a..b", "in", "out"}, "--stem 'a..b' gives 'a__b', but a stem may not hold \"__\""},
        {{"--stem", "_a_b_", "in", "out"},
         "--stem '_a_b_' gives '_a_b_', but a stem may not begin or end with \"_\""},
        {{"--stem", "x.", "in", "out"}, "--stem 'x.' gives 'x_', but a stem may not begin or end with \"_\""},
        {{"--exclude", "", "in", "out"}, "--exclude needs a non-empty pattern"},
        {{"--exclude=//", "in", "out"}, "--exclude '//' matches no path below INPUT"},
        {{"--list", "--depfile", "d", "in"}, "--list writes nothing, so it takes no --depfile"},
        {{"--stamp", "s", "--list", "in"}, "--stamp writes no unit, so it takes no --list, --depfile or --raw"},
        {{"--stamp", "s", "--raw", "in", "out"},
         "--stamp writes no unit, so it takes no --list, --depfile or --raw"},
        {{"--list", "--raw", "in"}, "--list lists what either form embeds, so it takes no --raw"},
        {{"--raw", "--li", "in", "out"}, "--list lists what either form embeds, so it takes no --raw"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        std::string error;
        EXPECT_FALSE(parse_command_line(c.arguments, error));
        EXPECT_EQ(error, c.error);
    }
}

// getopt keeps its place between calls; every parse must start afresh.
// -a is every archive part; each part alone sets its own; --write-runtime
// takes none of them.
TEST(CommandLine, ArchiveAndItsParts) {
    struct archive_case {
        std::vector<std::string> arguments;
        unsigned archive;
    };
    const std::vector<archive_case> cases = {
        {{"in", "out"}, 0},
        {{"-a", "in", "out"}, archive_all},
        {{"--archive", "in", "out"}, archive_all},
        {{"-qa", "in", "out"}, archive_all},
        {{"--symlinks", "in", "out"}, archive_links},
        {{"--times", "in", "out"}, archive_times},
        {{"--dir-modes", "in", "out"}, archive_dir_modes},
        {{"--hard-links", "in", "out"}, archive_hard_links},
        {{"--times", "--hard-links", "--list", "in"}, archive_times | archive_hard_links},
        {{"--li", "in"}, 0},  // still --list
    };
    for (const archive_case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        std::string error;
        std::optional<options> parsed = parse_command_line(c.arguments, error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->archive, c.archive);
    }
    std::string error;
    EXPECT_FALSE(parse_command_line({"--write-runtime", "-a", "out"}, error));
    EXPECT_NE(usage_text().find("-a, --archive"), std::string::npos);
    for (const char *part : {"--symlinks", "--times", "--dir-modes", "--hard-links"})
        EXPECT_NE(usage_text().find(part), std::string::npos) << part;
}

TEST(CommandLine, EachParseStartsAfresh) {
    std::string error;
    EXPECT_FALSE(parse_command_line({"-qx"}, error));
    std::optional<options> parsed = parse_command_line({"--stem", "a", "in", "out"}, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->operands, (std::vector<std::string>{"in", "out"}));
    EXPECT_FALSE(parsed->quiet);
}

TEST(Header, DeclaresTheUnitsFunctionsAndIncludesLittle) {
    struct {
        bool single_file;
        std::vector<std::string> declarations;
    } cases[] = {
        {false,
         {"bool recreate_tree(std::string dir);", "bool verify_tree(std::string dir);",
          "std::vector<change> recreate_tree(const std::string &dir, const options &how);",
          "std::vector<change> verify_tree(const std::string &dir, const options &how);"}},
        {true,
         {"bool recreate_file(std::string dir);", "bool verify_file(std::string dir);",
          "std::vector<change> recreate_file(const std::string &dir, const options &how);",
          "std::vector<change> verify_file(const std::string &dir, const options &how);",
          // and a tree unit's names for them, so that code serving both needs no #ifdef
          "inline bool recreate_tree(std::string dir) {", "inline bool verify_tree(std::string dir) {",
          "inline std::vector<change> recreate_tree(const std::string &dir, const options &how) {",
          "inline std::vector<change> verify_tree(const std::string &dir, const options &how) {"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.single_file);
        std::string text = header_text("original", c.single_file, "unit_0123456789abcdef");
        EXPECT_EQ(text.rfind("// Generated by quennate; do not edit.\n#ifndef QUENNATE_UNIT_original_HPP\n", 0), 0u);
        EXPECT_EQ(text.find("##"), std::string::npos) << "the template's notes leaked";
        EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder was left";
        EXPECT_NE(text.find("namespace recreate_original {\n"), std::string::npos);
        EXPECT_NE(text.find("inline namespace unit_0123456789abcdef {\n"), std::string::npos);
        for (const std::string &declaration : c.declarations)
            EXPECT_NE(text.find(declaration), std::string::npos) << declaration;
        if (!c.single_file) {
            for (const char *name : {"recreate_file", "verify_file"})
                EXPECT_EQ(text.find(name), std::string::npos) << "a tree unit has no " << name;
        }
        EXPECT_NE(text.find("std::vector<embedded_file> list_files();"), std::string::npos);
        for (const std::string &declaration : std::vector<std::string>{
                 "bool read_file(std::string_view path, std::string &content);",
              "bool find_file(std::string_view path, std::string_view &bytes);",
              "enum class outcome { created, content_updated, permissions_updated, removed };",
              "    std::string path;", "    Outcome what;", "    bool print = true;",
              "    bool keep_existing = false;", "    bool remove_extra = false;",
              "    bool durable = false;", "    const char *backup_suffix = nullptr;",
              "class error_with_changes : public std::filesystem::filesystem_error {",
              "    std::vector<Change> changes;", "using change = quennate_api::" + runtime_namespace() + "::change;",
              "using error_with_changes = quennate_api::" + runtime_namespace() + "::error_with_changes<change>;"})
            EXPECT_NE(text.find(declaration), std::string::npos) << declaration;
        std::set<std::string> includes;
        for (const std::string &line : test_support::lines_of(text))
            if (line.rfind("#include", 0) == 0) includes.insert(line.substr(0, line.find('>') + 1));
        EXPECT_EQ(includes, (std::set<std::string>{"#include <cstdint>", "#include <filesystem>", "#include <string>",
                                                   "#include <string_view>", "#include <utility>",
                                                   "#include <vector>"}));
        // The unit's own source leaves the error, and <filesystem> with it, out.
        std::size_t error_part = text.find("#if !defined(QUENNATE_UNIT_SOURCE)\n");
        ASSERT_NE(error_part, std::string::npos);
        EXPECT_GT(text.find("#include <filesystem>"), error_part);
        EXPECT_GT(text.find("class error_with_changes"), error_part);
    }
}

TEST(Template, FillsPlaceholdersAndDropsNotes) {
    struct {
        std::string text;
        std::string filled;
    } cases[] = {
        {"plain", "plain"},
        {"a @X@ b @Y@", "a [X] b [Y]"},
        {"@X@@Y@", "[X][Y]"},
        {"mail@@host", "mail@host"},
        {"## note\n## another\nkept\n## not leading\n", "kept\n## not leading\n"},
        {"## only notes", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        fill_template(c.text, [&](std::string_view text) { out.append(text); },
                      [&](std::string_view name) { out += "[" + std::string(name) + "]"; });
        EXPECT_EQ(out, c.filled);
    }
    EXPECT_THROW(fill_template("a @open", [](std::string_view) {}, [](std::string_view) {}),
                 std::logic_error);
}

TEST(Depfile, EscapesNamesForMakeAndNinja) {
    EXPECT_EQ(make_escaped("plain/path.txt"), "plain/path.txt");
    EXPECT_EQ(make_escaped("a b"), "a\\ b");
    EXPECT_EQ(make_escaped("cost$5"), "cost$$5");
    EXPECT_EQ(make_escaped("#1"), "\\#1");
}

namespace {

std::string text_row_of(const entry &item) {
    std::string text;
    write_text_row(item, [&](std::string_view piece) { text.append(piece); });
    return text;
}

}  // namespace

// The columns come from the real emitter and are compiled with the runtime
// they are written for; the program checks every row against the input.
TEST(Record, ColumnsCompileAgainstTheRuntimeWithEveryRowRight) {
    scratch_directory scratch;
    struct {
        std::string name;
        std::string bytes;
        fs::perms permissions;
    } files[] = {
        {"empty", "", rw_owner},
        {"One", "x", fs::perms::owner_all | fs::perms::group_read},
        {"sub/bin\"ary?\nline", test_support::random_bytes(3 * piece_limit, 5), fs::perms::owner_read},
        {"\xc3\xa9t\xc3\xa9", "summer", rw_owner},  // after "sub" in unsigned byte order
        // Texts of several runs, and paths that fill runs of paths (and
        // pieces of one, escapes and all).
        {"several runs", test_support::random_bytes(7 * piece_limit + 2, 6), rw_owner},
        {"long/" + std::string(40000, 'p'), "p", rw_owner},
        {"long/" + std::string(30000, '\xff'), "\xff", rw_owner},
    };
    inventory items;
    std::string checks;
    for (std::size_t i = 0; i < std::size(files); ++i) {
        fs::path source = scratch / ("input" + std::to_string(i));
        write_file(source, files[i].bytes, rw_owner);
        items.entries.push_back({files[i].name, source, files[i].bytes.size(), files[i].permissions});
        checks += "    check_row(" + std::to_string(i) + ", " + cpp_string_literal(files[i].name) +
                  ", std::string(" + cpp_string_literal(files[i].bytes) + ", " +
                  std::to_string(files[i].bytes.size()) + "u), " +
                  std::to_string(static_cast<unsigned>(files[i].permissions)) + "u);\n";
    }
    items.entries.push_back({"sub/empty dir", scratch / "sub", 0, fs::perms::none, true});
    std::string unit;
    std::string unit_namespace = unit_namespace_for(items, "records", unit_form());
    write_source_text(items, "records", unit_form(), unit_namespace,
                      [&](std::string_view piece) { unit.append(piece); }, nullptr);
    write_file(scratch / "_records.cpp", unit, rw_owner);
    write_file(scratch / "_records.hpp", header_text("records", false, unit_namespace), rw_owner);
    std::string program =
        "#include \"_records.cpp\"\n#include <cstdio>\n#include <cstring>\n"
        "using namespace recreate_records;\nstatic int failures = 0;\n"
        "static const char *path_of(std::size_t i) { return paths[path_at[i] >> 16] + (path_at[i] & 0xffff); }\n"
        "// The runs of row i's text joined; false when a run but the last is short.\n"
        "static bool text_of(std::size_t i, std::string &text) {\n"
        "    for (std::size_t run = text_at[i]; text.size() < base64_length[i]; ++run) {\n"
        "        if (text.size() % 65520 != 0) return false;\n"
        "        text += filedata_base64[run];\n    }\n"
        "    return text.size() == base64_length[i];\n}\n"
        "static void check_row(std::size_t i, const char *path, const std::string &bytes, unsigned bits) {\n"
        "    std::string decoded(buffer_size[i], '\\0'), text;\n    std::size_t length = 0;\n"
        "    bool runs = text_of(i, text);\n"
        "    quennate_runtime::base64_decode(text.data(), text.size(),\n"
        "        reinterpret_cast<unsigned char *>(&decoded[0]), &length);\n"
        "    decoded.resize(length);\n"
        "    bool right = std::strcmp(path_of(i), path) == 0 && decoded == bytes && runs &&\n"
        "        buffer_size[i] == base64_length[i] / 4 * 3 && size[i] == bytes.size() &&\n"
        "        hash[i] == quennate_runtime::fnv1a_64(bytes.data(), bytes.size()) &&\n"
        "        check[i] == quennate_runtime::check_hash(bytes.data(), bytes.size()) && mode[i] == (0100000u | bits);\n"
        "    if (!right) { std::printf(\"wrong row %s\\n\", path); ++failures; }\n}\n"
        "int main() {\n" + checks +
        "    const std::size_t d = " + std::to_string(std::size(files)) + ";\n"
        "    if (entries().count != d + 1 || std::strcmp(path_of(d), \"sub/empty dir\") != 0 ||\n"
        "        filedata_base64[text_at[d]] || base64_length[d] || buffer_size[d] || size[d] || hash[d] ||\n"
        "        mode[d] != 040000u) { std::puts(\"wrong directory\"); ++failures; }\n"
        "    bool listed[d + 1] = {};\n"
        "    for (std::size_t k = 0; k <= d; ++k) {\n"
        "        if (by_path[k] > d || listed[by_path[k]]) { std::puts(\"not every row once\"); ++failures; break; }\n"
        "        listed[by_path[k]] = true;\n"
        "        if (k > 0 && std::strcmp(path_of(by_path[k - 1]), path_of(by_path[k])) >= 0)\n"
        "            { std::printf(\"out of order at %zu\\n\", k); ++failures; }\n"
        "    }\n"
        "    return failures;\n}\n";
    write_file(scratch / "records.cpp", program, rw_owner);
    command_result compiled = test_support::compile_program(
        {scratch / "records.cpp"}, scratch.path, scratch / "records",
        "g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror");
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    command_result checked = test_support::run_shell(shell_quoted((scratch / "records").string()));
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, "");
}

namespace {

// What the string literals of a C++ text hold as a compiler reads them: the
// most bytes in one literal, and the most in a run of adjacent ones once
// joined, the NUL included. Comments and character literals are skipped; no
// generated text holds a raw string or a digit separator.
struct literal_extent {
    std::size_t longest_literal = 0;
    std::size_t longest_run = 0;
};

literal_extent literal_extent_of(std::string_view text) {
    literal_extent found;
    std::size_t run = 0;  // bytes of the run so far; 0 when the last token was no literal
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (text.substr(i, 2) == "//") {
            i = std::min(text.find('\n', i), text.size());
        } else if (text.substr(i, 2) == "/*") {
            i = text.find("*/", i) + 2;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '"' || c == '\'') {
            std::size_t bytes = 0;
            for (++i; text[i] != c; ++bytes) {
                if (text[i] != '\\') {
                    ++i;
                    continue;
                }
                std::size_t digits = 0;
                while (digits < 3 && text[i + 1 + digits] >= '0' && text[i + 1 + digits] <= '7') ++digits;
                i += 1 + (digits ? digits : 1);
            }
            ++i;
            if (c == '\'') {
                run = 0;
                continue;
            }
            found.longest_literal = std::max(found.longest_literal, bytes);
            run += bytes + (run == 0);  // the NUL, once a run
            found.longest_run = std::max(found.longest_run, run);
        } else {
            run = 0;
            ++i;
        }
    }
    return found;
}

}  // namespace

TEST(LiteralExtent, ReadsLiteralsAsACompilerJoinsThem) {
    struct {
        const char *text;
        std::size_t longest_literal, longest_run;
    } cases[] = {
        {"", 0, 0},
        {"\"abc\"", 3, 4},
        {"\"ab\" \"cd\"", 2, 5},
        {"\"ab\"\n   // between\n \"cd\" /* and */ \"e\"", 2, 6},
        {"\"ab\", \"cd\"", 2, 3},
        {"\"a\\000b\\\\\\\"\"", 5, 6},
        {"'\"' \"ab\" '\\'' \"c\"", 2, 3},
        {"f(\"ab\") \"cdef\"", 4, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        literal_extent found = literal_extent_of(c.text);
        EXPECT_EQ(found.longest_literal, c.longest_literal);
        EXPECT_EQ(found.longest_run, c.longest_run);
    }
}

// Whatever the input's size, a unit's text stays within the literal limits
// of the strictest compiler (16,380 bytes a literal, 65,535 once adjacent
// ones are joined): a file of many runs, many paths, long paths of bytes
// that need escapes; in a base64 unit and in a raw unit's data source.
TEST(LiteralExtent, NoUnitTextGoesPastTheStrictestCompilersLimits) {
    scratch_directory scratch;
    write_file(scratch / "big", test_support::random_bytes(1 << 20, 8), rw_owner);
    write_file(scratch / "small", "s", rw_owner);
    inventory items;
    items.entries.push_back({"big", scratch / "big", 1 << 20, rw_owner});
    for (int i = 0; i < 2000; ++i)
        items.entries.push_back({"d/" + std::to_string(i) + std::string(60, 'n'), scratch / "small", 1, rw_owner});
    items.entries.push_back({"long/" + std::string(20000, 'l'), scratch / "small", 1, rw_owner});
    items.entries.push_back({"long/" + std::string(20000, '\xff'), scratch / "small", 1, rw_owner});
    items.entries.push_back({"d/empty", scratch.path, 0, fs::perms::none, true});
    std::vector<std::pair<std::string, std::string>> texts;
    for (bool shared : {false, true}) {
        unit_form form;
        form.shared_runtime = shared;
        std::string unit;
        write_source_text(items, "big", form, unit_namespace_for(items, "big", form),
                          [&](std::string_view piece) { unit.append(piece); }, nullptr);
        texts.push_back({shared ? "base64, shared runtime" : "base64", unit});
    }
    std::vector<stored_row> rows = write_stored_bytes(items, [](std::string_view) {}, nullptr);
    std::string data_source;
    const stored_data data{std::string(64, '0'), "0123456789abcdef", (scratch / "_big.bin").string()};
    write_data_source_text(items, rows, "big", "unit_0123456789abcdef", data,
                           [&](std::string_view piece) { data_source.append(piece); });
    texts.push_back({"raw data source", data_source});
    texts.push_back({"shared runtime", shared_runtime_source()});
    for (const auto &[what, text] : texts) {
        SCOPED_TRACE(what);
        literal_extent found = literal_extent_of(text);
        EXPECT_LE(found.longest_literal, 16380u);
        EXPECT_LE(found.longest_run, 65535u);
    }
    // The limits are reached, not avoided by luck: full pieces and runs.
    literal_extent unit = literal_extent_of(texts[0].second);
    EXPECT_EQ(unit.longest_literal, 16380u);
    EXPECT_EQ(unit.longest_run, 65521u);
}

// Reading stops at the size the walk saw: a file that has since grown or
// shrunk is an error naming it, never a row of other bytes.
TEST(Record, FileOfAnotherSizeThanWalkedIsAnError) {
    scratch_directory scratch;
    write_file(scratch / "file", std::string(5000, 'x'), rw_owner);
    for (std::uintmax_t walked : {std::uintmax_t{0}, std::uintmax_t{4999}, std::uintmax_t{5001},
                                  std::uintmax_t{1} << 21}) {
        SCOPED_TRACE(walked);
        try {
            text_row_of({"file", scratch / "file", walked, rw_owner});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(error.what(), "file changed while reading: " + (scratch / "file").string());
        }
    }
    std::string row;
    embedded_row found = write_text_row({"file", scratch / "file", 5000, rw_owner},
                                        [&](std::string_view piece) { row.append(piece); });
    EXPECT_EQ(found.size, 5000u);
    EXPECT_EQ(found.text_length, 6668u);
    EXPECT_NE(row.find(quennate::base64_encoded(std::string(5000, 'x'))), std::string::npos);
    EXPECT_EQ(text_row_of({"d", scratch.path, 0, fs::perms::none, true}), "    // \"d\"\n    nullptr,\n");
}

namespace {

const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);

void write_old(const fs::path &path, const std::string &bytes) {
    write_file(path, bytes, rw_owner);
    fs::last_write_time(path, long_ago);
}

std::vector<std::string> names_in(const fs::path &directory) {
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(directory))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Outputs, ChangedFilesReplacedTogetherUnchangedOnesLeftUntouched) {
    scratch_directory scratch;
    write_old(scratch / "same", "same");
    write_old(scratch / "changed", "old");
    {
        pending_file same(scratch / "same"), changed(scratch / "changed"), fresh(scratch / "new");
        same.put("same");
        changed.put("new bytes");
        fresh.put("fresh");
        for (pending_file *file : {&same, &changed, &fresh}) file->finish();
        EXPECT_EQ(names_in(scratch.path), (std::vector<std::string>{"changed", "same"}))
            << "a temporary has a name";
        publish_all({&same, &changed, &fresh});
    }
    EXPECT_EQ(read_file(scratch / "same"), "same");
    EXPECT_EQ(fs::last_write_time(scratch / "same"), long_ago);
    EXPECT_EQ(read_file(scratch / "changed"), "new bytes");
    EXPECT_EQ(read_file(scratch / "new"), "fresh");
    EXPECT_EQ(names_in(scratch.path), (std::vector<std::string>{"changed", "new", "same"}));
}

// A target that cannot be replaced is found before any other is.
TEST(Outputs, NothingReplacedWhenOneTargetCannotBe) {
    scratch_directory scratch;
    write_old(scratch / "first", "old first");
    fs::create_directories(scratch / "a directory");
    {
        pending_file first(scratch / "first"), blocked(scratch / "a directory");
        first.put("new first");
        blocked.put("anything");
        first.finish();
        blocked.finish();
        try {
            publish_all({&first, &blocked});
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error &error) {
            EXPECT_EQ(error.path1(), scratch / "a directory");
        }
    }
    EXPECT_EQ(read_file(scratch / "first"), "old first");
    EXPECT_EQ(fs::last_write_time(scratch / "first"), long_ago);
    EXPECT_EQ(names_in(scratch.path), (std::vector<std::string>{"a directory", "first"}))
        << "a temporary was left";
}

namespace {

std::string source_text_of(const inventory &items, const std::string &stem) {
    std::string text;
    write_source_text(items, stem, unit_form(), unit_namespace_for(items, stem, unit_form()),
                      [&](std::string_view piece) { text.append(piece); }, nullptr);
    return text;
}

// A file the walk saw with this size; it need not exist, as nothing is read.
entry sized(const std::string &name, std::uintmax_t size) {
    return {name, "/nonexistent/" + name, size, rw_owner};
}

}  // namespace

// The bound is what the size check goes by: never below the real text, and
// only a few dozen bytes over for each entry (mostly the widest numbers in
// the three columns whose values depend on the entries before it).
TEST(UnitSize, BoundIsAtLeastTheSourceTextAndClose) {
    scratch_directory scratch;
    fs::path tree = scratch / "tree";
    const std::size_t piece_bytes = piece_limit / 4 * 3;  // one full piece of text
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"empty", 0}, {"one", 1}, {"two", 2}, {"three", 3}, {"needs \"escapes\"?\n", 100},
        {"a/full piece", piece_bytes}, {"a/one past a piece", piece_bytes + 1},
        {"b/three pieces", 3 * piece_bytes - 1},
    };
    for (const auto &[name, size] : files)
        write_file(tree / name, test_support::random_bytes(size, 7), rw_owner);
    fs::create_directories(tree / "c" / "empty directory");
    inventory items = collect_inventory(tree, {}, [](const std::string &) {});
    inventory single = collect_inventory(tree / "one", {}, [](const std::string &) {});
    for (const auto &[what, unit] : {std::pair{"tree", &items}, std::pair{"single file", &single}}) {
        SCOPED_TRACE(what);
        std::uintmax_t actual = source_text_of(*unit, "tree").size();
        std::uintmax_t bound = source_text_bound(*unit, "tree");
        EXPECT_GE(bound, actual);
        EXPECT_LE(bound, actual + 72 * unit->entries.size());
    }
}

// Refused from the walked sizes alone, so the files are never read: these
// do not even exist.
TEST(UnitSize, PastTheCompilersLimitIsRefusedBeforeAnythingIsRead) {
    struct {
        const char *what;
        std::vector<std::uintmax_t> sizes;
        bool refused;
    } cases[] = {
        {"one file under", {1'400'000'000}, false},
        {"one file over", {1'500'000'000}, true},
        {"two files under together", {700'000'000, 700'000'000}, false},
        {"two files over together", {750'000'000, 750'000'000}, true},
        {"sizes that would wrap", {UINTMAX_MAX / 2, UINTMAX_MAX / 2, UINTMAX_MAX / 2}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        inventory items;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            std::string name = "f";  // built step by step: g++ 12 warns wrongly on "f" + ...
            name += std::to_string(i);
            items.entries.push_back(sized(name, c.sizes[i]));
        }
        EXPECT_EQ(source_text_bound(items, "big") > unit_text_limit, c.refused);
        try {
            check_unit_size(items, "big", "the/input", unit_form());
            EXPECT_FALSE(c.refused) << "not refused";
        } catch (const std::runtime_error &error) {
            EXPECT_TRUE(c.refused) << error.what();
            std::string message = error.what();
            EXPECT_EQ(message.rfind("too much to embed in one unit: its source would be ", 0), 0u);
            EXPECT_NE(message.find("more than the 2000000000 that g++ and clang++ can compile"),
                      std::string::npos) << message;
            EXPECT_EQ(message.substr(message.size() - 11), ": the/input");
        }
    }
}
