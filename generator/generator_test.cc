#include "generator.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace quennate;
using test_support::scratch_directory;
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

TEST(Inventory, SingleFileIsOneEntryNamedAfterIt) {
    scratch_directory scratch;
    write_file(scratch / "test1.txt", "abc", rw_owner);
    inventory items;
    warnings_of(scratch / "test1.txt", &items);
    EXPECT_TRUE(items.single_file);
    EXPECT_EQ(relative_paths(items), std::vector<std::string>{"test1.txt"});
    EXPECT_EQ(items.entries[0].permissions, rw_owner);
}

TEST(Inventory, LinksAndSpecialFiles) {
    scratch_directory scratch;
    fs::path tree = scratch / "tree";
    write_file(scratch / "outside.txt", "linked", fs::perms::owner_all);
    write_file(tree / "real.txt", "r", rw_owner);
    fs::create_symlink(scratch / "outside.txt", tree / "link.txt");
    fs::create_directory_symlink("..", tree / "loop");
    fs::create_symlink(scratch / "missing", tree / "dangling");
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);

    inventory items;
    std::vector<std::string> warnings = warnings_of(tree, &items);
    EXPECT_EQ(relative_paths(items), (std::vector<std::string>{"real.txt", "link.txt"}));
    EXPECT_EQ(items.entries[1].size, 6u);
    EXPECT_EQ(items.entries[1].permissions, fs::perms::owner_all);
    ASSERT_EQ(warnings.size(), 3u);
    std::string all;
    for (const std::string &w : warnings) all += w + "\n";
    for (const char *name : {"loop", "dangling", "fifo"})
        EXPECT_NE(all.find((tree / name).string()), std::string::npos) << all;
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
    } cases[] = {
        {{"-s", "in", "out"}, {"in", "out"}, "", false},
        {{"in", "out", "-s"}, {"in", "out"}, "", false},
        {{"in", "out"}, {"in", "out"}, "", false},
        {{"--stem", "my-name", "in", "out"}, {"in", "out"}, "my_name", false},
        {{"in", "--stem=abc", "out"}, {"in", "out"}, "abc", false},
        {{"--list", "in"}, {"in"}, "", true},
        {{"--", "-odd", "out"}, {"-odd", "out"}, "", false},
    };
    for (const auto &c : cases) {
        std::string error;
        std::optional<options> parsed = parse_command_line(c.arguments, error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->operands, c.operands);
        EXPECT_EQ(parsed->stem.value_or(""), c.stem);
        EXPECT_EQ(parsed->list, c.list);
    }
}

TEST(CommandLine, RejectedForms) {
    std::vector<std::vector<std::string>> cases = {
        {}, {"-s", "in"}, {"a", "b", "c"}, {"--bogus", "in", "out"}, {"in", "out", "--stem"},
        {"--stem", "", "in", "out"}, {"--list"}, {"--list", "in", "out", "more"},
    };
    for (const auto &arguments : cases) {
        std::string error;
        EXPECT_FALSE(parse_command_line(arguments, error)) << testing::PrintToString(arguments);
        EXPECT_FALSE(error.empty());
    }
}

TEST(Header, DeclaresTheEntryFunctionInTheUnitNamespace) {
    std::string tree = header_text("original", false);
    EXPECT_NE(tree.find("namespace recreate_original {"), std::string::npos);
    EXPECT_NE(tree.find("bool recreate_tree(std::string dir);"), std::string::npos);
    std::string file = header_text("test1", true);
    EXPECT_NE(file.find("bool recreate_file(std::string dir);"), std::string::npos);
}

TEST(Depfile, EscapesNamesForMakeAndNinja) {
    EXPECT_EQ(make_escaped("plain/path.txt"), "plain/path.txt");
    EXPECT_EQ(make_escaped("a b"), "a\\ b");
    EXPECT_EQ(make_escaped("cost$5"), "cost$$5");
    EXPECT_EQ(make_escaped("#1"), "\\#1");
}
