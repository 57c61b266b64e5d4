// Generate, compile, run, compare: the checked-in units, restore_trial, and
// trees with names and contents chosen to break a careless generator.
#include <gtest/gtest.h>

#include <random>

#include "driver.hpp"
#include "recreation_program.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

void expect_success(const command_result &result, const std::string &what) {
    EXPECT_EQ(result.status, 0) << what << "\nstdout:\n" << result.out << "\nstderr:\n" << result.err;
}

// A tree whose names need every kind of escaping and whose contents cover
// empty files, every byte value and texts long enough to be split.
void write_awkward_tree(const fs::path &root) {
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    write_file(root / "empty", "", rw_owner);
    write_file(root / "every byte", every_byte + every_byte, fs::perms::owner_all);
    write_file(root / "with \"quotes\".txt", "q", fs::perms::owner_read);
    write_file(root / "back\\slash", "b", rw_owner | fs::perms::group_read);
    write_file(root / "new\nline", "n", rw_owner);
    write_file(root / "what?\?=.txt", "trigraph", rw_owner);
    write_file(root / "*/ not a comment end", "c", rw_owner);
    write_file(root / "caf\xc3\xa9 \xe2\x9c\x93", "utf-8", rw_owner);
    write_file(root / "invalid \xff\xfe\x80", "not utf-8", rw_owner);
    write_file(root / "tab\there", "t", rw_owner);
    write_file(root / "sub dir" / "deeper \"still\"" / "big.bin", random_bytes(100000, 7),
               rw_owner | fs::perms::set_uid | fs::perms::set_gid);
    write_file(root / "sub dir" / "sticky", "s", fs::perms::owner_all | fs::perms::sticky_bit);
    write_file(root / "\xff dir" / "x?y", "x", fs::perms::none | fs::perms::owner_read);
}

}  // namespace

TEST(CheckedInUnits, AreExactlyWhatTheGeneratorMakesOfTheFixtureSet) {
    scratch_directory scratch;
    fs::path original = scratch / "original";
    fs::create_directories(original / "subdir");
    write_fixture_set(original);
    expect_success(generate_unit(original / "test1.txt", scratch / "generated"), "single file");
    expect_success(generate_unit(original, scratch / "generated"), "directory");
    for (const char *name : {"_test1.hpp", "_test1.cpp", "_original.hpp", "_original.cpp"}) {
        EXPECT_EQ(read_file(scratch / "generated" / name),
                  read_file(project_source_dir() / "generated" / name))
            << name << " differs from a fresh generation; regenerate generated/";
    }
}

TEST(CheckedInUnits, RestoreTrialSourceIsTheFixedText) {
    std::string source = read_file(project_source_dir() / "restore_trial" / "restore_trial.cpp");
    EXPECT_EQ(source.size(), 656u);
    EXPECT_EQ(source.substr(0, 21), "\n#include <iostream>\n");
    EXPECT_NE(source.find("    if (recreate_original::recreate_tree(\"recreated/tree\")) {\n"),
              std::string::npos);
}

class RestoreTrial : public testing::Test {
protected:
    scratch_directory scratch;
    command_result run() {
        return run_shell("cd " + shell_quoted(scratch.path.string()) + " && " +
                         shell_quoted(restore_trial_program().string()));
    }
};

TEST_F(RestoreTrial, FirstRunCreatesEverythingAndSecondRunNothing) {
    command_result first = run();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out,
              "Testing file recreation...\n"
              "Recreating single file...\n"
              "[quennate] \"test1.txt\": created\n"
              "Single file recreation returned true\n"
              "Recreating directory tree...\n"
              "[quennate] \"small.txt\": created\n"
              "[quennate] \"test2.bin\": created\n"
              "[quennate] \"test3.sh\": created\n"
              "[quennate] \"test1.txt\": created\n"
              "[quennate] \"nested.txt\": created\n"
              "Directory recreation returned true\n");

    scratch_directory expected;
    fs::create_directories(expected / "subdir");
    write_fixture_set(expected.path);
    EXPECT_EQ(tree_image(scratch / "recreated" / "tree"), tree_image(expected.path));
    EXPECT_EQ(read_file(scratch / "recreated" / "test1.txt"), read_file(expected / "test1.txt"));
    EXPECT_EQ(permissions_of(scratch / "recreated" / "test1.txt"), rw_owner);

    command_result second = run();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out,
              "Testing file recreation...\n"
              "Recreating single file...\n"
              "Recreating directory tree...\n");
}

TEST_F(RestoreTrial, RepairsWhatWasChanged) {
    ASSERT_EQ(run().status, 0);
    fs::path recreated = scratch / "recreated";
    struct {
        const char *what;
        std::function<void()> tamper;
        std::string output;
    } cases[] = {
        {"content of the single file",
         [&] { write_file(recreated / "test1.txt", "Modified content", rw_owner); },
         "Testing file recreation...\nRecreating single file...\n"
         "[quennate] \"test1.txt\": updated (hash changed)\n"
         "Single file recreation returned true\nRecreating directory tree...\n"},
        {"permission bits of a tree file",
         [&] { fs::permissions(recreated / "tree" / "test3.sh", fs::perms::owner_all); },
         "Testing file recreation...\nRecreating single file...\nRecreating directory tree...\n"
         "[quennate] \"test3.sh\": updated (permissions changed)\n"
         "Directory recreation returned true\n"},
        {"a deleted tree file", [&] { fs::remove(recreated / "tree" / "small.txt"); },
         "Testing file recreation...\nRecreating single file...\nRecreating directory tree...\n"
         "[quennate] \"small.txt\": created\nDirectory recreation returned true\n"},
        {"content of the read-only nested file",
         [&] {
             fs::path nested = recreated / "tree" / "subdir" / "nested.txt";
             fs::permissions(nested, rw_owner);
             write_file(nested, "This file is in a subdirectory!", fs::perms::owner_read);
         },
         "Testing file recreation...\nRecreating single file...\nRecreating directory tree...\n"
         "[quennate] \"nested.txt\": updated (hash changed)\nDirectory recreation returned true\n"},
    };
    for (const auto &c : cases) {
        c.tamper();
        command_result result = run();
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.out, c.output) << c.what;
    }
    scratch_directory expected;
    fs::create_directories(expected / "subdir");
    write_fixture_set(expected.path);
    EXPECT_EQ(tree_image(recreated / "tree"), tree_image(expected.path));
}

TEST(RoundTrip, AwkwardNamesAndContents) {
    scratch_directory scratch;
    fs::path input = scratch / "awkward";
    write_awkward_tree(input);
    recreation_program program(input, "awkward", false);

    fs::path target = scratch / "out" / "here";
    command_result first = program.run(target);
    expect_success(first, "first run");
    EXPECT_EQ(first.err, "returned true\n");
    EXPECT_EQ(tree_image(target), tree_image(input));
    // One line per file, the name with a line break in it included.
    EXPECT_EQ(lines_of(first.out).size(), tree_image(input).size());
    EXPECT_NE(first.out.find("[quennate] \"with \\\"quotes\\\".txt\": created\n"), std::string::npos);
    EXPECT_NE(first.out.find("[quennate] \"back\\\\slash\": created\n"), std::string::npos);
    EXPECT_NE(first.out.find("[quennate] \"new\\nline\": created\n"), std::string::npos);

    command_result second = program.run(target);
    expect_success(second, "second run");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "returned false\n");
}

TEST(RoundTrip, SingleFileWithAnAwkwardStem) {
    scratch_directory scratch;
    fs::path input = scratch / "my-file.v2.txt";
    write_file(input, random_bytes(70000, 3), fs::perms::owner_all | fs::perms::group_read);
    recreation_program program(input, "my_file_v2", true);
    command_result first = program.run(scratch / "out");
    expect_success(first, "first run");
    EXPECT_EQ(first.out, "[quennate] \"my-file.v2.txt\": created\n");
    EXPECT_EQ(first.err, "returned true\n");
    EXPECT_EQ(read_file(scratch / "out" / "my-file.v2.txt"), read_file(input));
    EXPECT_EQ(permissions_of(scratch / "out" / "my-file.v2.txt"), permissions_of(input));
}

TEST(RoundTrip, EmptyDirectoryGivesAUnitThatDoesNothing) {
    scratch_directory scratch;
    fs::create_directories(scratch / "nothing");
    recreation_program program(scratch / "nothing", "nothing", false);
    command_result run = program.run(scratch / "out");
    expect_success(run, "run");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "returned false\n");
}

TEST(GeneratedCode, CompilesCleanlyUnderEveryCompilerAndStandard) {
    scratch_directory scratch;
    write_awkward_tree(scratch / "awkward");
    expect_success(generate_unit(scratch / "awkward", scratch / "unit"), "generate");
    // Projects often build with more warnings than these; the last two lines
    // are such sets, so that a unit never breaks a -Werror build.
    const char *compilers[] = {
        "g++ -std=c++17", "g++ -std=c++20", "g++ -std=c++23",
        "clang++ -std=c++17", "clang++ -std=c++20", "clang++ -std=c++2b",
        "g++ -std=c++17 -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast -Wuseless-cast "
        "-Wzero-as-null-pointer-constant -Wcast-qual -Wmissing-declarations -Wnull-dereference",
        "clang++ -std=c++17 -Weverything -Wno-c++98-compat -Wno-c++98-compat-pedantic "
        "-Wno-padded -Wno-unused-macros"};
    for (const char *compiler : compilers) {
        command_result result = run_shell(
            std::string(compiler) + " -Wall -Wextra -Wpedantic -Werror -c " +
            shell_quoted((scratch / "unit" / "_awkward.cpp").string()) + " -o " +
            shell_quoted((scratch / "unit.o").string()));
        expect_success(result, compiler);
    }
}

TEST(GeneratedCode, LongTextsAreSplitIntoBoundedPieces) {
    scratch_directory scratch;
    write_file(scratch / "big.bin", random_bytes(200000, 11), rw_owner);
    expect_success(generate_unit(scratch / "big.bin", scratch / "unit"), "generate");
    std::string source = read_file(scratch / "unit" / "_big.cpp");
    std::size_t pieces = 0;
    for (const std::string &line : lines_of(source)) {
        std::size_t open = line.find('"');
        if (open == std::string::npos || line.size() < 1000) continue;
        std::size_t close = line.rfind('"');
        EXPECT_LE(close - open - 1, 16380u);
        ++pieces;
    }
    EXPECT_GE(pieces, 266666u / 16380u);
}

TEST(GeneratedCode, IsTheSameWhereverTheInputLives) {
    scratch_directory scratch;
    write_awkward_tree(scratch / "one" / "awkward");
    write_awkward_tree(scratch / "two" / "deeper" / "awkward");
    expect_success(generate_unit(scratch / "one" / "awkward", scratch / "unit1"), "first");
    expect_success(run_shell("cd " + shell_quoted((scratch / "two").string()) + " && " +
                             shell_quoted(quennate_program().string()) +
                             " -s deeper/awkward/ " + shell_quoted((scratch / "unit2").string())),
                   "second");
    EXPECT_EQ(read_file(scratch / "unit1" / "_awkward.cpp"), read_file(scratch / "unit2" / "_awkward.cpp"));
    EXPECT_EQ(read_file(scratch / "unit1" / "_awkward.hpp"), read_file(scratch / "unit2" / "_awkward.hpp"));
}
