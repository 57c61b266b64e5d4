/*
 * Runs the built program through the shell and judges it by exit status, error text and the tree
 * it leaves behind.
 */
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace test_support;

// Both parts are quoted, so a path with spaces still arrives as one argument.
command_result write_fixtures(const fs::path &directory) {
    return run_shell(shell_quoted(WRITE_FIXTURES_PROGRAM) + " " +
                     shell_quoted(directory.string()));
}

TEST(WriteFixtures, WritesTheFixtureSetIntoANewDirectory) {
    scratch_directory scratch;
    // The parent is missing too, so creating just the last level would fail.
    const command_result result = write_fixtures(scratch / "deeper" / "original");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(tree_image(scratch / "deeper" / "original"), fixture_image());
}

// Old files there could keep their bytes unnoticed, so it writes nothing.
TEST(WriteFixtures, RefusesADirectoryThatExists) {
    scratch_directory scratch;
    write_file(scratch / "original" / "test1.txt", "old", fs::perms::owner_read);
    const command_result result = write_fixtures(scratch / "original");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("already exists"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find((scratch / "original").string()), std::string::npos) << result.err;
    EXPECT_EQ(read_file(scratch / "original" / "test1.txt"), "old");
    // A read-only file can keep "old" even when a write is tried; the absent subdir, made before
    // the fixtures, shows the program stopped earlier.
    EXPECT_FALSE(fs::exists(scratch / "original" / "subdir"));
}

TEST(WriteFixtures, WantsOneArgument) {
    // Here argc is 1, giving status 2, distinct from a refusal's 1.
    const command_result result = run_shell(shell_quoted(WRITE_FIXTURES_PROGRAM));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "usage: write_fixtures DIR\n");
}

}  // namespace
