/*
 * Checks the exact lines compare_files and compare_directories print, along with their results.
 * Each test builds small trees in a scratch directory, runs a comparison through a helper that
 * captures standard output, and checks the pair it returns. The file tests follow the order of the
 * checks, existence, size, content and then permissions, and often let a later property differ
 * too, to show that only the first difference is reported. The directory tests cover which files
 * count, how their paths line up and in what order mismatches appear.
 */
#include <string>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using fs::perms;
using test_support::scratch_directory;
using test_support::write_file;
using test_support::write_fixture_tree;

// Octal 0600, which a permissions mismatch prints as 384.
constexpr perms rw_owner = perms::owner_read | perms::owner_write;
// Octal 0644, printed as 420.
constexpr perms rw_owner_r_all = rw_owner | perms::group_read | perms::others_read;
// test1.txt of the fixture set, 58 bytes.
const std::string fixture_text = test_support::fixture_bytes("test1.txt");

// What a call printed on standard output, and what it returned.
struct printed_result {
    std::string stdout_text;
    bool result;
};

// The comparison is finished before the capture is read, since reading the capture also ends it
// and puts standard output back.
printed_result files_compared(const fs::path &a, const fs::path &b) {
    testing::internal::CaptureStdout();
    const bool result = compare_files(a, b);
    return {testing::internal::GetCapturedStdout(), result};
}

printed_result trees_compared(const fs::path &a, const fs::path &b) {
    testing::internal::CaptureStdout();
    const bool result = compare_directories(a, b);
    return {testing::internal::GetCapturedStdout(), result};
}

// Builds the expected quoting with the test helper; the backslash test below spells its escapes
// out by hand, so it does not lean on this function.
std::string in_quotes(const fs::path &path) { return test_support::quoted_form(path.string()); }

// The fixture tree in scratch/original and a correct copy of it in scratch/copy.
void write_fixture_tree_and_copy(const scratch_directory &scratch) {
    // The copy has to carry permission bits as well as contents, because compare_files checks
    // both.
    write_fixture_tree(scratch / "original");
    fs::copy(scratch / "original", scratch / "copy", fs::copy_options::recursive);
}

// A match must print nothing; the result alone would not reveal a stray line.
void expect_silent_match(const printed_result &compared) {
    EXPECT_TRUE(compared.result);
    EXPECT_EQ(compared.stdout_text, "");
}

TEST(CompareFiles, EqualFilesMatchSilently) {
    scratch_directory scratch;
    write_file(scratch / "a", fixture_text, rw_owner);
    write_file(scratch / "b", fixture_text, rw_owner);
    expect_silent_match(files_compared(scratch / "a", scratch / "b"));
}

// The size, content and permission checks all follow the link, so the target is compared with
// itself.
TEST(CompareFiles, EqualFilesMatchThroughASymbolicLink) {
    scratch_directory scratch;
    write_file(scratch / "a", fixture_text, rw_owner);
    fs::create_symlink(scratch / "a", scratch / "link");
    expect_silent_match(files_compared(scratch / "a", scratch / "link"));
}

TEST(CompareFiles, MissingFileIsAnExistenceMismatch) {
    scratch_directory scratch;
    write_file(scratch / "present", "x", rw_owner);
    // The link itself is there, but fs::exists follows it to a target that is not, so it counts as
    // missing.
    fs::create_symlink(scratch / "nowhere", scratch / "dangling");
    struct {
        const char *name;
        fs::path a, b;
    } cases[] = {
        {"second missing", scratch / "present", scratch / "missing"},
        {"first missing", scratch / "missing", scratch / "present"},
        {"both missing", scratch / "missing", scratch / "also missing"},
        {"dangling link", scratch / "present", scratch / "dangling"},
    };
    // Both paths are named in the order given, whichever is missing, so swapping the arguments
    // swaps them in the message.
    for (const auto &item : cases) {
        SCOPED_TRACE(item.name);
        const printed_result compared = files_compared(item.a, item.b);
        EXPECT_FALSE(compared.result);
        EXPECT_EQ(compared.stdout_text, "File existence mismatch: " + in_quotes(item.a) + " vs " +
                                            in_quotes(item.b) + "\n");
    }
}

TEST(CompareFiles, QuotesPathsWithABackslashBeforeQuotesAndBackslashes) {
    scratch_directory scratch;
    write_file(scratch / "present", "x", rw_owner);
    // The second file is never created, which makes the existence message print its path. The raw
    // name is say "hi"\now, and it must come out as say \"hi\"\\now.
    const printed_result compared =
        files_compared(scratch / "present", scratch / "say \"hi\"\\now");
    EXPECT_EQ(compared.stdout_text, "File existence mismatch: " + in_quotes(scratch / "present") +
                                        " vs \"" + scratch.path.string() +
                                        "/say \\\"hi\\\"\\\\now\"\n");
}

// Permissions differ too, but the first difference is the only one reported.
TEST(CompareFiles, SizeMismatchGivesBothSizesInDecimal) {
    scratch_directory scratch;
    write_file(scratch / "original", fixture_text, rw_owner);
    // "Modified content" is 16 bytes against the 58 of the fixture text.
    write_file(scratch / "modified", "Modified content", rw_owner_r_all);
    const printed_result compared = files_compared(scratch / "original", scratch / "modified");
    EXPECT_FALSE(compared.result);
    EXPECT_EQ(compared.stdout_text, "File size mismatch: " + in_quotes(scratch / "original") +
                                        " (58) vs " + in_quotes(scratch / "modified") +
                                        " (16)\n");
}

TEST(CompareFiles, ContentMismatchOfEqualSizes) {
    scratch_directory scratch;
    // Both contents start with a zero byte and differ only in the last one, so a comparison that
    // stopped at the zero would call them equal. The permissions differ as well but must not be
    // reported.
    write_file(scratch / "a", std::string("\x00\xFF\x42", 3), rw_owner);
    write_file(scratch / "b", std::string("\x00\xFF\x43", 3), rw_owner_r_all);
    const printed_result compared = files_compared(scratch / "a", scratch / "b");
    EXPECT_FALSE(compared.result);
    EXPECT_EQ(compared.stdout_text, "File content mismatch: " + in_quotes(scratch / "a") + " vs " +
                                        in_quotes(scratch / "b") + "\n");
}

// The set-ID and sticky bits take part as well.
TEST(CompareFiles, PermissionsMismatchGivesTheBitsInDecimal) {
    // The bits are printed as one decimal number: octal 0700 is 448, and adding set-user-ID (2048)
    // and sticky (512) gives 3008.
    struct {
        perms a, b;
        const char *decimal_a, *decimal_b;
    } cases[] = {
        {rw_owner, rw_owner_r_all, "384", "420"},
        {perms::owner_all, perms::owner_all | perms::set_uid | perms::sticky_bit, "448", "3008"},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.decimal_b);
        // A new directory for each case, so no file keeps the bits of the case before.
        scratch_directory scratch;
        write_file(scratch / "a", "x", item.a);
        write_file(scratch / "b", "x", item.b);
        const printed_result compared = files_compared(scratch / "a", scratch / "b");
        EXPECT_FALSE(compared.result);
        EXPECT_EQ(compared.stdout_text, "File permissions mismatch: " + in_quotes(scratch / "a") +
                                            " (" + item.decimal_a + ") vs " +
                                            in_quotes(scratch / "b") + " (" + item.decimal_b +
                                            ")\n");
    }
}

TEST(CompareDirectories, FixtureTreeMatchesACorrectCopySilently) {
    scratch_directory scratch;
    write_fixture_tree_and_copy(scratch);
    expect_silent_match(trees_compared(scratch / "original", scratch / "copy"));
}

// Relative paths are taken after resolving links and dot components, so a
// root spelt differently still lines up with the other tree.
TEST(CompareDirectories, RootsAreResolvedBeforeTakingRelativePaths) {
    scratch_directory scratch;
    write_fixture_tree_and_copy(scratch);
    fs::create_directory_symlink(scratch / "copy", scratch / "link");
    // The three spellings are a link to the copy, a path that goes into subdir and back out, and
    // one with "." components. Each has the copy as its canonical root, so the relative paths
    // equal those of the original.
    for (const fs::path &b : {scratch / "link", scratch / "copy" / "subdir" / "..",
                              scratch / "." / "copy" / "."}) {
        SCOPED_TRACE(b);
        expect_silent_match(trees_compared(scratch / "original", b));
    }
}

// A link to a file counts as that file under the link's own name, wherever
// its target lies, so it matches the regular file a recreation writes.
TEST(CompareDirectories, LinkToAFileCountsUnderItsOwnName) {
    scratch_directory scratch;
    write_fixture_tree_and_copy(scratch);
    // The target lies outside both trees, so it is not listed itself. Resolving the link
    // completely would give a path leading out of original; resolving only its directory gives
    // subdir/link.txt. Its bits match the regular file's because the permission check follows the
    // link.
    write_file(scratch / "elsewhere" / "target.txt", "linked", rw_owner);
    fs::create_symlink(scratch / "elsewhere" / "target.txt", scratch / "original" / "subdir" / "link.txt");
    write_file(scratch / "copy" / "subdir" / "link.txt", "linked", rw_owner);
    expect_silent_match(trees_compared(scratch / "original", scratch / "copy"));
}

// Only regular files count: empty directories and directory bits do not.
TEST(CompareDirectories, DirectoriesTakeNoPart) {
    scratch_directory scratch;
    write_fixture_tree_and_copy(scratch);
    // The walk passes through these directories but lists only regular files, so they add no path.
    fs::create_directories(scratch / "copy" / "empty" / "deeper");
    // Still leaves the owner full access, which the walk needs to enter the directory.
    fs::permissions(scratch / "copy" / "subdir", perms::owner_all | perms::others_all);
    expect_silent_match(trees_compared(scratch / "original", scratch / "copy"));
}

// The common file differs as well, yet no file is compared.
TEST(CompareDirectories, OneExtraFileOnEitherSideIsOnlyAStructureMismatch) {
    scratch_directory scratch;
    write_file(scratch / "fewer" / "test1.txt", fixture_text, rw_owner);
    write_file(scratch / "more" / "test1.txt", "Modified content", rw_owner);
    write_file(scratch / "more" / "subdir" / "extra.txt", "x", rw_owner);
    for (const auto &[a, b] : {std::pair{scratch / "fewer", scratch / "more"},
                               std::pair{scratch / "more", scratch / "fewer"}}) {
        SCOPED_TRACE(a);
        const printed_result compared = trees_compared(a, b);
        EXPECT_FALSE(compared.result);
        EXPECT_EQ(compared.stdout_text, "Directory structure mismatch!\n");
    }
}

// Each tree holds one file called nested.txt, but subdir/nested.txt and nested.txt differ as
// relative paths, so neither the count nor the last name is enough to match.
TEST(CompareDirectories, SameCountButDifferentNamesIsAStructureMismatch) {
    scratch_directory scratch;
    write_file(scratch / "a" / "subdir" / "nested.txt", "x", rw_owner);
    write_file(scratch / "b" / "nested.txt", "x", rw_owner);
    const printed_result compared = trees_compared(scratch / "a", scratch / "b");
    EXPECT_FALSE(compared.result);
    EXPECT_EQ(compared.stdout_text, "Directory structure mismatch!\n");
}

TEST(CompareDirectories, EveryMismatchingPairIsReported) {
    scratch_directory scratch;
    write_fixture_tree_and_copy(scratch);
    // Still one byte long, so the size check passes and the content check is the one that reports.
    write_file(scratch / "copy" / "small.txt", "y", rw_owner);
    std::string same_size = fixture_text;  // "Line 3." becomes "Line 4."
    // The text ends in "3.", so the second byte from the end is the digit, and changing it keeps
    // the length at 58.
    same_size[same_size.size() - 2] = '4';
    write_file(scratch / "copy" / "test1.txt", same_size, rw_owner);
    const printed_result compared = trees_compared(scratch / "original", scratch / "copy");
    EXPECT_FALSE(compared.result);
    // One line for each changed file, small.txt before test1.txt as sorted; the first mismatch
    // does not stop the loop, and unchanged files add nothing.
    EXPECT_EQ(compared.stdout_text,
              "File content mismatch: " + in_quotes(scratch / "original" / "small.txt") + " vs " +
                  in_quotes(scratch / "copy" / "small.txt") + "\n" +
                  "File content mismatch: " + in_quotes(scratch / "original" / "test1.txt") +
                  " vs " + in_quotes(scratch / "copy" / "test1.txt") + "\n");
}

// Component by component, by byte value: "B" before "a", and the directory
// "a" before the file "a-b" although '/' sorts after '-'.
TEST(CompareDirectories, ReportsInComponentOrder) {
    scratch_directory scratch;
    // The files are created in a different order from the one expected below, and each pair
    // differs in content so that it prints a line showing its place.
    for (const char *name : {"a-b", "a/x", "B"}) {
        write_file(scratch / "one" / name, "1", rw_owner);
        write_file(scratch / "two" / name, "2", rw_owner);
    }
    const printed_result compared = trees_compared(scratch / "one", scratch / "two");
    EXPECT_FALSE(compared.result);
    std::string expected;
    for (const char *name : {"B", "a/x", "a-b"})
        expected += "File content mismatch: " + in_quotes(scratch / "one" / name) + " vs " +
                    in_quotes(scratch / "two" / name) + "\n";
    EXPECT_EQ(compared.stdout_text, expected);
}

// The walk starts by making the root canonical, which throws when it does not exist. A missing
// tree is therefore an exception and not a false result, whichever argument it is.
TEST(CompareDirectories, MissingTreeIsAFilesystemError) {
    scratch_directory scratch;
    write_fixture_tree(scratch / "original");
    EXPECT_THROW(compare_directories(scratch / "original", scratch / "missing"),
                 fs::filesystem_error);
    EXPECT_THROW(compare_directories(scratch / "missing", scratch / "original"),
                 fs::filesystem_error);
}

}  // namespace
