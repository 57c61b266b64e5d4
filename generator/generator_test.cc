#include "generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
        {".bashrc", false, "_bashrc"},
        {"Makefile", false, "Makefile"},
        {"archive.tar.gz", false, "archive_tar"},
        {"caf\xc3\xa9.txt", false, "caf__"},
        {"original", true, "original"},
        {"my.assets", true, "my_assets"},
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

TEST(Stem, NoneForTheRoot) { EXPECT_THROW(stem_for_input("/"), std::runtime_error); }

TEST(Stem, GivesTheUnitFileNames) {
    unit_file_names names = unit_files_for("my_file_v2");
    EXPECT_EQ(names.header, "_my_file_v2.hpp");
    EXPECT_EQ(names.source, "_my_file_v2.cpp");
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
    EXPECT_EQ(warnings.size(), 1u);  // the FIFO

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
    std::vector<std::string> expected;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_own_temporary(c.name), c.own);
        write_file(scratch / "tree" / c.name, "x", rw_owner);
        if (!c.own) expected.push_back(c.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(relative_paths(collect_inventory(scratch / "tree", {}, [](const std::string &) {})),
              expected);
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
    struct {
        std::vector<std::string> arguments;
        std::vector<std::string> operands;
        std::string stem;
        bool list;
        bool quiet;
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
        {{"-q", "in", "out"}, {"in", "out"}, "", false, true},
        {{"--list", "in", "--quiet"}, {"in"}, "", true, true},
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
        EXPECT_EQ(parsed->raw, c.arguments[0] == "--raw");
    }
}

TEST(CommandLine, RejectedForms) {
    std::vector<std::vector<std::string>> cases = {
        {}, {"-s", "in"}, {"a", "b", "c"}, {"--bogus", "in", "out"}, {"in", "out", "--stem"},
        {"--stem", "", "in", "out"}, {"--list"}, {"--list", "in", "out", "more"},
        {"--stem", "a__b", "in", "out"}, {"--stem", "a..b", "in", "out"}, {"-sq", "in", "out"},
        {"--stem", "_a_b_", "in", "out"}, {"--stem", "_x", "in", "out"}, {"--stem", "x_", "in", "out"},
        {"--stem", "-", "in", "out"}, {"--stem", ".x", "in", "out"}, {"--stem", "x.", "in", "out"},
    };
    for (const auto &arguments : cases) {
        std::string error;
        EXPECT_FALSE(parse_command_line(arguments, error)) << testing::PrintToString(arguments);
        EXPECT_FALSE(error.empty());
    }
}

TEST(Header, DeclaresTheUnitsFunctionsAndIncludesLittle) {
    struct {
        bool single_file;
        std::vector<std::string> declarations;
    } cases[] = {
        {false, {"bool recreate_tree(std::string dir);", "bool verify_tree(std::string dir);"}},
        {true, {"bool recreate_file(std::string dir);", "bool verify_file(std::string dir);"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.single_file);
        std::string text = header_text("original", c.single_file);
        EXPECT_EQ(text.rfind("// Generated by quennate; do not edit.\n#ifndef QUENNATE_UNIT_original_HPP\n", 0), 0u);
        EXPECT_EQ(text.find("##"), std::string::npos) << "the template's notes leaked";
        EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder was left";
        EXPECT_NE(text.find("namespace recreate_original {"), std::string::npos);
        for (const std::string &declaration : c.declarations)
            EXPECT_NE(text.find(declaration), std::string::npos) << declaration;
        EXPECT_NE(text.find("std::vector<embedded_file> list_files();"), std::string::npos);
        EXPECT_NE(text.find("bool read_file(const std::string &path, std::string &content);"),
                  std::string::npos);
        std::vector<std::string> includes;
        for (const std::string &line : test_support::lines_of(text))
            if (line.rfind("#include", 0) == 0) includes.push_back(line.substr(0, line.find('>') + 1));
        EXPECT_EQ(includes, (std::vector<std::string>{"#include <cstdint>", "#include <string>",
                                                      "#include <vector>"}));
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
        {"one", "x", fs::perms::owner_all | fs::perms::group_read},
        {"sub/bin\"ary?\nline", test_support::random_bytes(3 * piece_limit, 5), fs::perms::owner_read},
    };
    inventory items;
    std::string checks;
    for (std::size_t i = 0; i < std::size(files); ++i) {
        fs::path source = scratch / ("input" + std::to_string(i));
        write_file(source, files[i].bytes, rw_owner);
        items.entries.push_back({files[i].name, source, files[i].bytes.size(), files[i].permissions});
        checks += "    check(" + std::to_string(i) + ", " + cpp_string_literal(files[i].name) +
                  ", std::string(" + cpp_string_literal(files[i].bytes) + ", " +
                  std::to_string(files[i].bytes.size()) + "u), " +
                  std::to_string(static_cast<unsigned>(files[i].permissions)) + "u);\n";
    }
    items.entries.push_back({"sub/empty dir", scratch / "sub", 0, fs::perms::none, true});
    std::string unit;
    write_source_text(items, "records", [&](std::string_view piece) { unit.append(piece); }, nullptr);
    write_file(scratch / "_records.cpp", unit, rw_owner);
    write_file(scratch / "_records.hpp", header_text("records", false), rw_owner);
    std::string program =
        "#include \"_records.cpp\"\n#include <cstdio>\n#include <cstring>\n"
        "using namespace recreate_records;\nstatic int failures = 0;\n"
        "static void check(std::size_t i, const char *path, const std::string &bytes, unsigned bits) {\n"
        "    std::string decoded(buffer_size[i], '\\0');\n    std::size_t length = 0;\n"
        "    quennate_runtime::base64_decode(filedata_base64[i], base64_length[i],\n"
        "        reinterpret_cast<unsigned char *>(&decoded[0]), &length);\n"
        "    decoded.resize(length);\n"
        "    bool right = std::strcmp(relative_path[i], path) == 0 && decoded == bytes &&\n"
        "        std::strlen(filedata_base64[i]) == base64_length[i] &&\n"
        "        buffer_size[i] == base64_length[i] / 4 * 3 && size[i] == bytes.size() &&\n"
        "        hash[i] == quennate_runtime::fnv1a_64(bytes.data(), bytes.size()) && permissions[i] == bits;\n"
        "    if (!right) { std::printf(\"wrong row %s\\n\", path); ++failures; }\n}\n"
        "int main() {\n" + checks +
        "    const std::size_t d = " + std::to_string(std::size(files)) + ";\n"
        "    if (entries.count != d + 1 || std::strcmp(relative_path[d], \"sub/empty dir\") != 0 ||\n"
        "        filedata_base64[d] || base64_length[d] || buffer_size[d] || size[d] || hash[d] ||\n"
        "        permissions[d]) { std::puts(\"wrong directory\"); ++failures; }\n"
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
