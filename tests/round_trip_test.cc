// Generate, compile, run, compare: the checked-in units, restore_trial, and
// trees with names and contents chosen to break a careless generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>

#include "recreation_program.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

// Mode 0600. The listing checks further down expect this value literally, as the "0600" in a line
// such as "my-file.v2.txt\t70000\t0600".
constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

// A failed check here is recorded without ending the test, so the caller's later steps still run
// and may fail as a consequence. The first failure in a log is the one to read, and it carries
// both output streams.
void expect_success(const command_result &result, const std::string &what) {
    EXPECT_EQ(result.status, 0) << what << "\nstdout:\n" << result.out << "\nstderr:\n" << result.err;
}

// A tree whose names need every kind of escaping and whose contents cover
// empty files, every byte value and texts long enough to be split.
void write_awkward_tree(const fs::path &root) {
    // The string is built byte by byte because a literal given as a C string would end at its
    // first NUL, and value 0 is one of the bytes wanted.
    std::string every_byte;
    // The counter is an int since a char cannot reach 256: the loop would never end. The string is
    // written twice below, giving a 512-byte file in which the byte 255 is followed by 0 again.
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    write_file(root / "empty", "", rw_owner);
    write_file(root / "every byte", every_byte + every_byte, fs::perms::owner_all);
    write_file(root / "with \"quotes\".txt", "q", fs::perms::owner_read);
    write_file(root / "back\\slash", "b", rw_owner | fs::perms::group_read);
    write_file(root / "new\nline", "n", rw_owner);
    write_file(root / "what?\?=.txt", "trigraph", rw_owner);
    // The slash separates path components, so this makes a directory named "*" holding a file
    // whose name starts with a space. The joined path still contains the two characters that would
    // close a C comment if it were copied into one.
    write_file(root / "*/ not a comment end", "c", rw_owner);
    write_file(root / "caf\xc3\xa9 \xe2\x9c\x93", "utf-8", rw_owner);
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the name must be carried as plain
    // bytes. Any conversion through a text encoding would change it or fail.
    write_file(root / "invalid \xff\xfe\x80", "not utf-8", rw_owner);
    write_file(root / "tab\there", "t", rw_owner);
    // 100000 bytes become 133336 base64 characters, (100000 + 2) / 3 * 4 in integers. The set-uid
    // and set-gid bits lie above the usual nine, so the mode is 06600 and a mask of 0777 would
    // lose them.
    write_file(root / "sub dir" / "deeper \"still\"" / "big.bin", random_bytes(100000, 7),
               rw_owner | fs::perms::set_uid | fs::perms::set_gid);
    write_file(root / "sub dir" / "sticky", "s", fs::perms::owner_all | fs::perms::sticky_bit);
    // The space after \xff ends the hex escape. A "d" directly behind it would be taken as one
    // more hex digit, giving a value too large for a char. The mode is plain 0400, as none adds no
    // bits.
    write_file(root / "\xff dir" / "x?y", "x", fs::perms::none | fs::perms::owner_read);
}

// The two forms a unit comes in: its bytes as base64 text in its source, or
// stored raw beside it (--raw). Every case of the round trip runs against
// both, and must come out the same.
struct unit_form {
    // Becomes the last part of the test's name, where gtest accepts letters, digits and
    // underscores, so a form cannot be called "--raw" here.
    const char *name;
    // Pasted into the generator's command line unquoted. The empty string therefore adds no
    // argument at all, where a quoted one would add an empty argument.
    const char *option;  // for the generator
};
// A form added here runs through all the parameterised suites below, since they take their values
// from this array.
const unit_form every_form[] = {{"Base64", ""}, {"Raw", "--raw"}};

// gtest calls this to name an instance, so a failure reads
// Forms/RoundTrip.AwkwardNamesAndContents/Raw instead of ending in a bare index.
std::string form_name(const testing::TestParamInfo<unit_form> &info) { return info.param.name; }

}  // namespace

// Both units go into one output directory and do not collide, because their file names come from
// different stems, test1 and original. The comparison is byte for byte, so a change in the
// generator's output fails here until the checked-in copies are made again.
TEST(CheckedInUnits, AreExactlyWhatTheGeneratorMakesOfTheFixtureSet) {
    scratch_directory scratch;
    // The directory's name matters: it is the stem that gives _original.hpp and the namespace
    // recreate_original, which restore_trial calls.
    fs::path original = scratch / "original";
    write_fixture_tree(original);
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
    // The 21 characters are a line break, the 19 of "#include <iostream>" and another line break.
    // The text thus starts with an empty line, which an editor or formatter might drop.
    EXPECT_EQ(source.substr(0, 21), "\n#include <iostream>\n");
    EXPECT_NE(source.find("    if (recreate_original::recreate_tree(\"recreated/tree\")) {\n"),
              std::string::npos);
}

// gtest makes a new fixture object for each test, so each starts in its own scratch directory with
// nothing recreated in it yet.
class RestoreTrial : public testing::Test {
protected:
    scratch_directory scratch;
    // The program writes to paths relative to its working directory, such as recreated/tree, hence
    // the cd. With "&&" it does not start at all if the cd fails, so it cannot write into the
    // directory the tests were started from.
    command_result run() {
        return run_shell("cd " + shell_quoted(scratch.path.string()) + " && " +
                         shell_quoted(restore_trial_program().string()));
    }
};

TEST_F(RestoreTrial, FirstRunCreatesEverythingAndSecondRunNothing) {
    command_result first = run();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    // The messages give the last path component alone, so subdir/nested.txt shows as "nested.txt".
    // "test1.txt" appears twice because it is written once by the single-file unit and once more
    // as part of the tree.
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

    EXPECT_EQ(tree_image(scratch / "recreated" / "tree"), fixture_image());
    EXPECT_EQ(read_file(scratch / "recreated" / "test1.txt"), fixture_bytes("test1.txt"));
    EXPECT_EQ(permissions_of(scratch / "recreated" / "test1.txt"), rw_owner);

    // Nothing was touched in between, so both units find their files as they should be. The
    // "returned true" lines are absent because the program prints them just when a call reports a
    // change.
    command_result second = run();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out,
              "Testing file recreation...\n"
              "Recreating single file...\n"
              "Recreating directory tree...\n");
}

TEST_F(RestoreTrial, RepairsWhatWasChanged) {
    // An assertion that stops the test, since the cases below tamper with files this run must have
    // made.
    ASSERT_EQ(run().status, 0);
    fs::path recreated = scratch / "recreated";
    // The cases share one directory and run in order. Each expects exactly one repair, which holds
    // because the run in the case before has already put its own damage right; a case that left
    // something unrepaired would show up in the next one's output.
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
             // The nested file has no write permission, so an ordinary user must add it before the
             // content can be replaced. Writing it back with owner_read restores the mode, which
             // leaves the content as the sole difference and makes the message say "hash changed"
             // and not name permissions.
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
    // The messages could be right while the files are wrong, so the whole tree is compared with
    // the fixture once all the repairs are done.
    EXPECT_EQ(tree_image(recreated / "tree"), fixture_image());
}

class RoundTrip : public testing::TestWithParam<unit_form> {};
INSTANTIATE_TEST_SUITE_P(Forms, RoundTrip, testing::ValuesIn(every_form), form_name);

// Runs the generated program twice on one target: the first run must write the whole tree, the
// second must find nothing to do.
TEST_P(RoundTrip, AwkwardNamesAndContents) {
    scratch_directory scratch;
    fs::path input = scratch / "awkward";
    write_awkward_tree(input);
    recreation_program program(input, "awkward", false, GetParam().option);

    // Neither "out" nor "here" exists yet, so the unit has to create more than one missing level
    // above its files.
    fs::path target = scratch / "out" / "here";
    command_result first = program.run(target);
    expect_success(first, "first run");
    // The generated main reports on standard error and the unit prints its messages on standard
    // output. An exact match here thus also shows that the unit wrote no error of its own.
    EXPECT_EQ(first.err, "returned true\n");
    EXPECT_EQ(tree_image(target), tree_image(input));
    // One line per file, the name with a line break in it included.
    EXPECT_EQ(lines_of(first.out).size(), tree_image(input).size());
    // Messages print names in escaped form. Through the two levels of escaping, this looks for
    // with \"quotes\".txt on the output, and the third check below for a backslash and an "n"
    // where the name has a real line break.
    EXPECT_NE(first.out.find("[quennate] \"with \\\"quotes\\\".txt\": created\n"), std::string::npos);
    EXPECT_NE(first.out.find("[quennate] \"back\\\\slash\": created\n"), std::string::npos);
    EXPECT_NE(first.out.find("[quennate] \"new\\nline\": created\n"), std::string::npos);

    command_result second = program.run(target);
    expect_success(second, "second run");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "returned false\n");
}

// The stem loses its last extension, and the characters an identifier cannot hold become
// underscores: my-file.v2.txt gives my_file_v2. The file itself must still be recreated under its
// real name.
TEST_P(RoundTrip, SingleFileWithAnAwkwardStem) {
    scratch_directory scratch;
    fs::path input = scratch / "my-file.v2.txt";
    write_file(input, random_bytes(70000, 3), fs::perms::owner_all | fs::perms::group_read);
    recreation_program program(input, "my_file_v2", true, GetParam().option);
    // The argument is the directory to put the file in, not the file's own path, so the result is
    // out/my-file.v2.txt.
    command_result first = program.run(scratch / "out");
    expect_success(first, "first run");
    EXPECT_EQ(first.out, "[quennate] \"my-file.v2.txt\": created\n");
    EXPECT_EQ(first.err, "returned true\n");
    EXPECT_EQ(read_file(scratch / "out" / "my-file.v2.txt"), read_file(input));
    EXPECT_EQ(permissions_of(scratch / "out" / "my-file.v2.txt"), permissions_of(input));
}

TEST_P(RoundTrip, EmptyDirectoryGivesAUnitThatDoesNothing) {
    scratch_directory scratch;
    fs::create_directories(scratch / "nothing");
    // The std::string is needed because two C strings cannot be joined with "+". For the base64
    // form this yields " -q", whose extra space the shell drops.
    recreation_program program(scratch / "nothing", "nothing", false, std::string(GetParam().option) + " -q");
    command_result run = program.run(scratch / "out");
    expect_success(run, "run");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "returned false\n");
}

// Leaf directories holding nothing are recorded and recreated, in entry
// order, and a directory that holds files needs no record of its own.
TEST_P(RoundTrip, EmptyLeafDirectoriesAreRecreated) {
    scratch_directory scratch;
    fs::path input = scratch / "tree";
    write_file(input / "a.txt", "a", rw_owner);
    // Just "er" is an empty leaf. "deep" holds it and so gets no record or message, though it must
    // exist for "er" to be made.
    fs::create_directories(input / "deep" / "er");
    fs::create_directories(input / "empty");
    write_file(input / "holder" / "x.txt", "x", rw_owner);
    recreation_program program(input, "tree", false, GetParam().option);
    fs::path out = scratch / "out";

    command_result first = program.run(out);
    expect_success(first, "first run");
    // Files and directories come out in one common order by path: a.txt, deep/er, empty,
    // holder/x.txt. Directories are not handled as a separate group before or after the files.
    EXPECT_EQ(first.out,
              "[quennate] \"a.txt\": created\n"
              "[quennate] \"er\": created\n"
              "[quennate] \"empty\": created\n"
              "[quennate] \"x.txt\": created\n");
    // symlink_status looks at the entry itself. Plain is_directory would follow a link and also
    // accept one that points to a directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "deep" / "er")));
    EXPECT_TRUE(fs::is_empty(out / "empty"));
    command_result again = program.run(out);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "returned false\n");

    // A link in a directory's place is replaced; its target is not touched.
    fs::remove(out / "empty");
    fs::create_directories(scratch / "elsewhere");
    // The link leads to a real, empty directory, so a check that follows links would find nothing
    // wrong and leave it in place. The expected "created" message shows that the entry itself was
    // looked at.
    fs::create_directory_symlink(scratch / "elsewhere", out / "empty");
    fs::remove_all(out / "deep");
    command_result repaired = program.run(out);
    EXPECT_EQ(repaired.out, "[quennate] \"er\": created\n[quennate] \"empty\": created\n");
    EXPECT_EQ(repaired.err, "returned true\n");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "empty")));
    EXPECT_TRUE(fs::is_empty(scratch / "elsewhere"));

    // A file where the directory goes is real data: an error, the file kept.
    fs::remove(out / "empty");
    write_file(out / "empty", "mine", rw_owner);
    // Passing true makes the generated main catch the filesystem_error, print its first path and
    // exit with 3. Otherwise the uncaught error would end the program and its path could not be
    // checked.
    command_result refused = program.run(out, true);
    EXPECT_EQ(refused.status, 3) << refused.err;
    std::string caught = "caught [";  // built step by step: g++ 12 warns wrongly on "[" + ...
    caught += (out / "empty").string();
    caught += ']';
    // rfind with position 0 can match at the very start alone, so this is a prefix test: the error
    // must name the blocked path first, and whatever what() says after it is left open.
    EXPECT_EQ(refused.err.rfind(caught, 0), 0u) << refused.err;
    EXPECT_EQ(read_file(out / "empty"), "mine");
}

// A user's file calling every function of the unit, as plainly as a user would.
constexpr const char *user_of_awkward =
    "#include \"_awkward.hpp\"\n"
    "#include <cstddef>\n"
    "int use_the_unit(const char *dir);\n"
    "int use_the_unit(const char *dir) {\n"
    "    std::vector<recreate_awkward::embedded_file> files = recreate_awkward::list_files();\n"
    "    std::string content;\n"
    "    std::size_t found = 0;\n"
    "    for (const recreate_awkward::embedded_file &file : files)\n"
    "        if (recreate_awkward::read_file(file.path, content) && content.size() == file.size &&\n"
    "            file.permissions != 0)\n"
    "            ++found;\n"
    "    std::size_t viewed = 0;\n"
    "    for (const recreate_awkward::embedded_file &file : files) {\n"
    "        std::string_view bytes;\n"
    "        if (recreate_awkward::find_file(file.path, bytes) && bytes.size() == file.size) ++viewed;\n"
    "    }\n"
    "    bool intact = recreate_awkward::verify_tree(dir);\n"
    "    bool changed = recreate_awkward::recreate_tree(dir);\n"
    "    recreate_awkward::options how;\n"
    "    how.keep_existing = true;\n"
    "    how.remove_extra = true;\n"
    "    how.durable = true;\n"
    "    how.backup_suffix = \".orig\";\n"
    "    how.print = false;\n"
    "    std::size_t created = 0;\n"
    "    for (const recreate_awkward::change &c : recreate_awkward::verify_tree(dir, how))\n"
    "        if (c.what == recreate_awkward::outcome::created && !c.path.empty()) ++created;\n"
    "    std::vector<recreate_awkward::change> done = recreate_awkward::recreate_tree(dir, {});\n"
    "    return found == files.size() && viewed == found && (intact || changed) &&\n"
    "        created + done.size() < 2 * files.size() + 2 ? 0 : 1;\n"
    "}\n";

// A separate suite from RoundTrip because these tests compile the generated code with many
// compilers and never run it.
class GeneratedCodeOfEachForm : public testing::TestWithParam<unit_form> {};
INSTANTIATE_TEST_SUITE_P(Forms, GeneratedCodeOfEachForm, testing::ValuesIn(every_form), form_name);

// Projects often build with more warnings than -Wall -Wextra -Wpedantic, up
// to everything a compiler has: a unit, its sources and the header a program
// includes, never breaks a -Werror build. clang's -Weverything less what is
// only about older standards; g++'s strict sets, all of them at once.
const std::string clang_everything =
    " -Weverything -Wno-c++98-compat -Wno-c++98-compat-pedantic";
// Starts with a space because it is appended straight to a command such as "g++ -std=c++17".
// Several of these options are unknown to clang, which would warn about them and fail under
// -Werror, so the set must stay with g++.
const std::string gcc_strict =
    " -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wuseless-cast "
    "-Wzero-as-null-pointer-constant -Wcast-qual -Wmissing-declarations -Wnull-dereference -Wpadded "
    "-Wredundant-decls -Wswitch-enum -Wundef -Wcast-align=strict -Wdouble-promotion -Wformat=2 "
    "-Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wextra-semi -Wnon-virtual-dtor "
    "-Woverloaded-virtual -Wsuggest-override -Wunused-macros -Wfloat-equal -Wctor-dtor-privacy "
    "-Wsign-promo -Wstrict-null-sentinel -Wmismatched-tags -Wdeprecated-copy-dtor -Walloca -Wvla "
    "-Wimplicit-fallthrough=5 -Wmissing-noreturn -Winit-self";

// The awkward tree's unit, and a user's file calling all of it: the files
// to compile.
std::vector<fs::path> awkward_unit_and_user(const fs::path &scratch, const char *form_option) {
    // A name whose "_" would make reserved identifiers were the stem taken
    // as it is; derived, it is awkward (clang's -Weverything would tell).
    const fs::path input = scratch / "__awkward__";
    // The derived stem is "awkward", without the outer underscores, which is why the sources are
    // looked up by that name and the user's code includes "_awkward.hpp".
    write_awkward_tree(input);
    fs::create_directories(input / "empty dir");  // a directory record
    expect_success(generate_unit(input, scratch / "unit", form_option), "generate");
    // The user's file sits beside the header, so the quoted include finds it without any -I option
    // on the compiler's command line.
    write_file(scratch / "unit" / "user.cpp", user_of_awkward, rw_owner);
    std::vector<fs::path> files = unit_sources(scratch / "unit", "awkward");
    // Goes in last: callers pick the user's file out with files.back().
    files.push_back(scratch / "unit" / "user.cpp");
    return files;
}

// A single-file unit, whose header also defines the tree unit's names, and
// a user's file calling them.
std::vector<fs::path> single_file_unit_and_user(const fs::path &scratch, const char *form_option) {
    write_file(scratch / "settings.ini", "[defaults]\n", rw_owner);
    // A directory of its own, since both units come with a user.cpp and the second would overwrite
    // the first.
    expect_success(generate_unit(scratch / "settings.ini", scratch / "single", form_option), "generate");
    write_file(scratch / "single" / "user.cpp",
               "#include \"_settings.hpp\"\n"
               "bool use_the_unit(const char *dir);\n"
               "bool use_the_unit(const char *dir) {\n"
               "    recreate_settings::options how;\n"
               "    how.print = false;\n"
               "    std::string_view bytes;\n"
               "    return recreate_settings::find_file(\"settings.ini\", bytes) &&\n"
               "           recreate_settings::verify_tree(dir, how).empty() && recreate_settings::verify_tree(dir) &&\n"
               "           !recreate_settings::recreate_tree(dir) && recreate_settings::recreate_tree(dir, how).empty() &&\n"
               "           recreate_settings::verify_file(dir);\n"
               "}\n",
               rw_owner);
    // As with the awkward unit, the user's file is added at the end, where the caller looks for
    // it.
    std::vector<fs::path> files = unit_sources(scratch / "single", "settings");
    files.push_back(scratch / "single" / "user.cpp");
    return files;
}

// Each file compiled by each compiler, the files of one compiler at once;
// the messages name the files that failed.
void expect_each_compiles(const std::vector<fs::path> &files, const std::vector<std::string> &compilers,
                          const fs::path &scratch) {
    // Compilers run one after another. They reuse the same object file names, so the jobs of one
    // must have ended before the next begins.
    for (const std::string &compiler : compilers) {
        std::string line = "failed=0; ";
        // Starts one background job per file and keeps its process id in job0, job1 and so on.
        // Objects are named by index because two of the inputs are both called user.cpp and would
        // write to the same object.
        for (std::size_t i = 0; i < files.size(); ++i)
            line += compiler + " -Wall -Wextra -Wpedantic -Werror -c " + shell_quoted(files[i].string()) +
                    " -o " + shell_quoted((scratch / ("unit" + std::to_string(i) + ".o")).string()) +
                    " & job" + std::to_string(i) + "=$!; ";
        // Waiting for a given process id returns that job's exit status, whereas a bare wait
        // returns 0 even if jobs failed. With two files of which the second fails, job0 passes,
        // job1 prints its name and sets failed=1, and the shell exits with 1.
        for (std::size_t i = 0; i < files.size(); ++i)
            line += "wait $job" + std::to_string(i) + " || { echo " + shell_quoted(files[i].string()) +
                    " failed >&2; failed=1; }; ";
        expect_success(run_shell(line + "exit $failed"), compiler);
    }
}

TEST_P(GeneratedCodeOfEachForm, CompilesCleanlyUnderEveryCompilerAndStandard) {
    scratch_directory scratch;
    std::vector<fs::path> files = awkward_unit_and_user(scratch.path, GetParam().option);
    // Taken before the loop below appends more files, while back() is still the awkward unit's
    // user file.
    std::vector<fs::path> users = {files.back()};
    for (const fs::path &file : single_file_unit_and_user(scratch.path, GetParam().option)) files.push_back(file);
    // By now the last entry is the single-file unit's user file, so users holds one caller for
    // each kind of unit.
    users.push_back(files.back());
    expect_each_compiles(files,
                         {"g++ -std=c++17", "g++ -std=c++20", "g++ -std=c++23", "clang++ -std=c++17",
                          "clang++ -std=c++20", "clang++ -std=c++2b", "g++ -std=c++17" + gcc_strict,
                          "g++ -std=c++23" + gcc_strict, "clang++ -std=c++17" + clang_everything,
                          "clang++ -std=c++2b" + clang_everything},
                         scratch.path);
    // The header alone is clean of what the runtime's code still hears of.
    expect_each_compiles(users, {"g++ -std=c++17" + gcc_strict + " -Weffc++ -Wredundant-tags"}, scratch.path);
}

// clang 16 on adds -Wunsafe-buffer-usage to -Weverything, which a unit's
// sources silence for themselves (the runtime is C++17, without std::span).
TEST_P(GeneratedCodeOfEachForm, CompilesCleanlyUnderClang19Everything) {
    // "command -v" exits with 0 when the compiler is found. Otherwise the skip ends the test here,
    // before any unit is generated.
    if (std::system("command -v clang++-19 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "clang++-19 is not installed (apt-get install clang-19)";
    scratch_directory scratch;
    std::vector<fs::path> files = awkward_unit_and_user(scratch.path, GetParam().option);
    for (const fs::path &file : single_file_unit_and_user(scratch.path, GetParam().option)) files.push_back(file);
    expect_each_compiles(files, {"clang++-19 -std=c++17" + clang_everything, "clang++-19 -std=c++23" + clang_everything},
                         scratch.path);
}

// Measures the literals in the generated source and then counts them, so pieces that are too long
// fail, and so do pieces that are needlessly short.
TEST(GeneratedCode, LongTextsAreSplitIntoBoundedPieces) {
    scratch_directory scratch;
    const std::size_t size = 200000;
    write_file(scratch / "big.bin", random_bytes(size, 11), rw_owner);
    expect_success(generate_unit(scratch / "big.bin", scratch / "unit"), "generate");
    std::string source = read_file(scratch / "unit" / quennate::unit_files_for("big").source);
    std::size_t pieces = 0;
    // Short quoted lines, such as includes and names, are passed over by the 1000-character limit.
    // The last piece must itself fill a line that long to be counted, so a new size or piece_limit
    // has to leave a large enough remainder.
    for (const std::string &line : lines_of(source)) {
        std::size_t open = line.find('"');
        if (open == std::string::npos || line.size() < 1000) continue;
        std::size_t close = line.rfind('"');
        // Base64 text has no characters that need escaping, so the distance between the first and
        // last quote is the true length of the literal.
        EXPECT_LE(close - open - 1, quennate::piece_limit);
        ++pieces;
    }
    // Each started group of 3 bytes gives 4 characters: (200000 + 2) / 3 is 66667 in integers, so
    // 266668 characters. The check below rounds up in the same way, as a final partial piece
    // counts as one.
    const std::size_t base64_length = (size + 2) / 3 * 4;
    EXPECT_EQ(pieces, (base64_length + quennate::piece_limit - 1) / quennate::piece_limit);
}

TEST(GeneratedCode, IsTheSameWhereverTheInputLives) {
    scratch_directory scratch;
    write_awkward_tree(scratch / "one" / "awkward");
    write_awkward_tree(scratch / "two" / "deeper" / "awkward");
    expect_success(generate_unit(scratch / "one" / "awkward", scratch / "unit1"), "first");
    // The second run differs in all that concerns location: another working directory, a relative
    // path, a deeper parent and a trailing slash. The stem must still be "awkward", although the
    // last component of a path ending in a slash is empty.
    expect_success(run_shell("cd " + shell_quoted((scratch / "two").string()) + " && " +
                             shell_quoted(quennate_program().string()) +
                             " -s deeper/awkward/ " + shell_quoted((scratch / "unit2").string())),
                   "second");
    // Equal bytes mean that neither the given path nor the place of the input has found its way
    // into the generated text.
    EXPECT_EQ(read_file(scratch / "unit1" / "_awkward.cpp"), read_file(scratch / "unit2" / "_awkward.cpp"));
    EXPECT_EQ(read_file(scratch / "unit1" / "_awkward.hpp"), read_file(scratch / "unit2" / "_awkward.hpp"));
}

namespace {

// main(list | read PATH | verify DIR): the unit's reading and checking
// functions, each printing what it gives. list prints the lines --list
// prints for files; read prints the bytes, or "not found: " and the content
// string as it was left; verify exits 0 when intact, 1 when not.
std::string interface_main(const std::string &stem, bool single_file) {
    // The prefix is joined into the program text where the unit is called. The rest is escaped
    // twice, once for this source and once for the generated one: four backslashes here become two
    // there, which stand for one character at run time.
    const std::string unit = "recreate_" + stem + "::";
    return "#include \"" + quennate::unit_files_for(stem).header + "\"\n"
           "#include <cstdio>\n#include <iostream>\n"
           "static std::string escaped(const std::string &path) {\n"
           "    std::string text;\n"
           "    for (char c : path) {\n"
           "        if (c == '\\\\') text += \"\\\\\\\\\";\n"
           "        else if (c == '\\n') text += \"\\\\n\";\n"
           "        else if (c == '\\t') text += \"\\\\t\";\n"
           "        else text += c;\n"
           "    }\n"
           "    return text;\n"
           "}\n"
           "int main(int argc, char **argv) {\n"
           "    std::string mode = argc > 1 ? argv[1] : \"\";\n"
           "    if (mode == \"list\") {\n"
           "        for (const auto &file : " + unit + "list_files())\n"
           "            std::printf(\"%s\\t%llu\\t0%03o\\n\", escaped(file.path).c_str(),\n"
           "                        static_cast<unsigned long long>(file.size), file.permissions);\n"
           "        return 0;\n"
           "    }\n"
           "    if (mode == \"read\" && argc == 3) {\n"
           "        std::string content = \"as it was\";\n"
           "        bool found = " + unit + "read_file(argv[2], content);\n"
           "        std::cout << (found ? \"\" : \"not found: \") << content;\n"
           "        return found ? 0 : 1;\n"
           "    }\n"
           "    if (mode == \"verify\" && argc == 3)\n"
           "        return " + unit + (single_file ? "verify_file" : "verify_tree") + "(argv[2]) ? 0 : 1;\n"
           "    return 2;\n"
           "}\n";
}

// A generated unit compiled with interface_main.
struct interface_program {
    scratch_directory build;
    // This initialiser uses build, so build has to stay declared above it: members are initialised
    // in the order of their declaration.
    fs::path executable = build / "interface";

    interface_program(const fs::path &input, const std::string &stem, bool single_file,
                      const std::string &generator_options = "") {
        // A failed generation is recorded and the constructor carries on, while a failed compile
        // throws, so no test goes on with an executable that was not built.
        expect_success(generate_unit(input, build / "unit", generator_options), "generate");
        write_file(build / "main.cpp", interface_main(stem, single_file), rw_owner);
        std::vector<fs::path> sources = unit_sources(build / "unit", stem);
        sources.insert(sources.begin(), build / "main.cpp");
        command_result compiled = compile_program(sources, build / "unit", executable);
        if (compiled.status != 0) throw std::runtime_error("g++ failed:\n" + compiled.err);
    }

    command_result list() const { return run_shell(shell_quoted(executable.string()) + " list"); }
    // The mode is a fixed word and goes in bare. The argument is quoted because tests pass names
    // with spaces, quotes and line breaks, and the empty name, which would vanish from the command
    // line unquoted and change argc.
    command_result run(const std::string &mode, const std::string &argument) const {
        return run_shell(shell_quoted(executable.string()) + " " + mode + " " +
                         shell_quoted(argument));
    }
};

// Records the modification times of all entries below root, not of root itself, so two calls can
// show whether anything in between was rewritten, even with identical bytes.
std::vector<std::pair<fs::path, fs::file_time_type>> times_below(const fs::path &root) {
    std::vector<std::pair<fs::path, fs::file_time_type>> times;
    for (const fs::directory_entry &item : fs::recursive_directory_iterator(root))
        times.push_back({item.path(), fs::last_write_time(item.path())});
    // The iterator's order is unspecified. Without sorting, two lists of the same unchanged tree
    // could compare as different.
    std::sort(times.begin(), times.end());
    return times;
}

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    // Moves on by one character after a match, so overlapping matches count: "aa" is found twice
    // in "aaa", at 0 and 1. The markers searched for in these tests cannot overlap themselves.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

class UnitInterface : public testing::TestWithParam<unit_form> {};
INSTANTIATE_TEST_SUITE_P(Forms, UnitInterface, testing::ValuesIn(every_form), form_name);

TEST_P(UnitInterface, ReadAndListGiveTheEmbeddedFilesWithoutAnyDisk) {
    scratch_directory scratch;
    fs::path input = scratch / "awkward";
    write_awkward_tree(input);
    fs::create_directories(input / "sub dir" / "empty");
    interface_program program(input, "awkward", false, GetParam().option);
    // The executable is already built at this point, so the reads below can succeed only from what
    // was compiled in or linked with it.
    remove_tree(input);  // nothing is read back from where the files came from
    scratch_directory again;
    // A second copy to compare with, now that the first is gone. This relies on write_awkward_tree
    // giving the same names, bytes and modes on each call.
    write_awkward_tree(again / "awkward");
    fs::create_directories(again / "awkward" / "sub dir" / "empty");

    for (const auto &[path, image] : tree_image(again / "awkward")) {
        SCOPED_TRACE(path);
        command_result read = program.run("read", path);
        EXPECT_EQ(read.status, 0) << read.err;
        // Compared inside EXPECT_TRUE so that a mismatch prints a size and not up to 100000 bytes
        // of binary data.
        EXPECT_TRUE(read.out == image.bytes) << read.out.size() << " bytes";
    }
    // Names that must not be found: a directory with files, a recorded empty directory, an unknown
    // name, the empty name and a directory with a trailing slash.
    for (const char *not_a_file : {"sub dir", "sub dir/empty", "missing", "", "sub dir/"}) {
        SCOPED_TRACE(not_a_file);
        command_result read = program.run("read", not_a_file);
        EXPECT_EQ(read.status, 1);
        // The caller's string held "as it was" before the call, so this shows that a failed read
        // leaves it untouched and does not clear it.
        EXPECT_EQ(read.out, "not found: as it was");
    }

    command_result listed = program.list();
    command_result expected = run_shell(shell_quoted(quennate_program().string()) + " --list " +
                                        shell_quoted((again / "awkward").string()));
    std::string expected_files;  // --list shows the directory too; list_files does not
    // A directory's line has a slash at the end of the path, then size 0 and a "-" in the mode
    // column. An empty file also has size 0 but no such slash, so it stays in.
    for (const std::string &line : lines_of(expected.out))
        if (line.find("/\t0\t-") == std::string::npos) expected_files += line + "\n";
    // Guards the filter: had it removed nothing, the directory would be missing from --list, and
    // the comparison below would pass without showing that list_files leaves it out.
    EXPECT_NE(expected.out, expected_files) << "the empty directory was not listed";
    EXPECT_EQ(listed.out, expected_files);
}

TEST_P(UnitInterface, VerifyReportsWhatRecreationWouldDoAndChangesNothing) {
    scratch_directory scratch;
    fs::path input = scratch / "awkward";
    write_awkward_tree(input);
    const std::size_t files = tree_image(input).size();
    interface_program program(input, "awkward", false, GetParam().option);
    // Two programs from one input: the first can only list, read and verify, so this one is needed
    // to bring the target into its intact state.
    recreation_program recreation(input, "awkward", false, GetParam().option);

    command_result missing = program.run("verify", (scratch / "not there").string());
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_EQ(occurrences(missing.out, "[quennate] "), files);
    // Asks about the entry itself, so even a dangling link left at that path would count as
    // something created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "not there"))) << "verify created dir";

    fs::path target = scratch / "target";
    fs::create_directories(target);
    command_result empty = program.run("verify", target.string());
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(occurrences(empty.out, "[quennate] "), files);
    // One line per file holds even for the name with a line break, since it is printed escaped.
    // The count before it accepts any message; this one also fixes its wording.
    EXPECT_EQ(occurrences(empty.out, ": would be created\n"), files) << empty.out;
    EXPECT_TRUE(fs::is_empty(target));

    expect_success(recreation.run(target), "recreate");
    command_result intact = program.run("verify", target.string());
    EXPECT_EQ(intact.status, 0) << intact.out;
    EXPECT_EQ(intact.out, "");

    // Keeps the file's mode, and the next line keeps the other file's bytes, so each of the two
    // expected messages has a single cause.
    write_file(target / "every byte", "changed", fs::perms::owner_all);
    fs::permissions(target / "sub dir" / "sticky", fs::perms::owner_read);
    // Taken after the tampering and before verify runs, so the comparisons at the end cover just
    // what verify itself did.
    auto image = tree_image(target);
    auto times = times_below(target);
    command_result two = program.run("verify", target.string());
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.out,
              "[quennate] \"every byte\": would be updated (hash changed)\n"
              "[quennate] \"sticky\": would be updated (permissions changed)\n");
    EXPECT_EQ(tree_image(target), image);
    EXPECT_EQ(times_below(target), times);
}

TEST_P(UnitInterface, SingleFileUnitVerifiesAndReadsItsFile) {
    scratch_directory scratch;
    write_file(scratch / "my-file.v2.txt", random_bytes(70000, 3), rw_owner);
    interface_program program(scratch / "my-file.v2.txt", "my_file_v2", true, GetParam().option);
    EXPECT_EQ(program.run("read", "my-file.v2.txt").out, read_file(scratch / "my-file.v2.txt"));
    EXPECT_EQ(program.list().out, "my-file.v2.txt\t70000\t0600\n");
    // The scratch directory already holds the input file under its own name, so it serves as an
    // intact target without a recreation first.
    command_result verified = program.run("verify", scratch.path.string());
    EXPECT_EQ(verified.status, 0) << verified.out;
    write_file(scratch / "my-file.v2.txt", "other", rw_owner);
    EXPECT_EQ(program.run("verify", scratch.path.string()).out,
              "[quennate] \"my-file.v2.txt\": would be updated (hash changed)\n");
}

// The same tree in both forms, put through the same steps one after the
// other: every line printed, every result and every byte written or read
// must be the same, whichever form the unit takes.
TEST(UnitForms, BehaveAlikeStepForStep) {
    scratch_directory scratch;
    fs::path input = scratch / "awkward";
    write_awkward_tree(input);
    fs::create_directories(input / "sub dir" / "empty");
    // The size is 3145733 bytes, which leaves 2 over when divided by 3. The base64 form therefore
    // ends in a partial group, and the file is far longer than a single piece of text.
    write_file(input / "pieces.bin", random_bytes((3u << 20) + 5, 9), rw_owner);
    interface_program base64(input, "awkward", false), raw(input, "awkward", false, "--raw");
    recreation_program base64_recreation(input, "awkward", false),
        raw_recreation(input, "awkward", false, "--raw");
    // The change takes the target as a parameter so that the same damage can be done to both
    // trees. The steps build on each other: each starts from the tree the previous recreation
    // repaired.
    struct step {
        const char *what;
        std::function<void(const fs::path &target)> change;
    } steps[] = {
        {"nothing there yet", [](const fs::path &) {}},
        {"a file's bytes changed, another's bits",
         [](const fs::path &target) {
             write_file(target / "every byte", "other", fs::perms::owner_all);
             fs::permissions(target / "sub dir" / "sticky", fs::perms::owner_read);
         }},
        {"a file removed, a link in its place, an empty directory gone",
         [](const fs::path &target) {
             // The relative link leads to "every byte" in the same directory, a real file with
             // content. A unit that followed it could write through to that file and damage it
             // instead of replacing the link.
             fs::remove(target / "empty");
             fs::create_symlink("every byte", target / "empty");
             fs::remove(target / "sub dir" / "empty");
         }},
        {"the long file cut short", [](const fs::path &target) {
             // Cuts 3145733 bytes down to 1048576. What remains is still a correct beginning, so
             // comparing just the start of the file would miss the damage.
             fs::resize_file(target / "pieces.bin", 1u << 20);
         }},
    };
    // Joins status and both streams so that one comparison covers them all. The two targets have
    // different names, so it holds only as long as the messages do not mention the target's path.
    auto outcome = [](const command_result &result) {
        return std::to_string(result.status) + "\n" + result.out + "\n" + result.err;
    };
    fs::path base64_target = scratch / "base64 target", raw_target = scratch / "raw target";
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        // In the first step neither target exists and there is nothing to change. Asking about one
        // of them is enough, as both are created in the same step.
        if (fs::exists(base64_target)) {
            s.change(base64_target);
            s.change(raw_target);
        }
        // Verify has to run before the recreation, while there is still something to report.
        // Afterwards both would print nothing and the comparison would say little.
        EXPECT_EQ(outcome(base64.run("verify", base64_target.string())),
                  outcome(raw.run("verify", raw_target.string())));
        command_result from_base64 = base64_recreation.run(base64_target);
        command_result from_raw = raw_recreation.run(raw_target);
        EXPECT_EQ(outcome(from_base64), outcome(from_raw));
        EXPECT_EQ(tree_image(base64_target), tree_image(raw_target));
    }
    // Checking one form against the input is enough here, because the last step found the two
    // targets equal.
    EXPECT_EQ(tree_image(raw_target), tree_image(input));
    EXPECT_EQ(outcome(base64.list()), outcome(raw.list()));
    for (const auto &[path, image] : tree_image(input)) {
        SCOPED_TRACE(path);
        command_result read = raw.run("read", path);
        EXPECT_TRUE(read.out == image.bytes) << read.out.size() << " bytes";
        // The raw form was just checked against the input's bytes, so equality with it covers the
        // base64 form too, along with exit status and error output.
        EXPECT_EQ(outcome(base64.run("read", path)), outcome(read));
    }
    // A recorded empty directory is in both units but is not a file, so the lookup must fail in
    // the same way in each.
    EXPECT_EQ(outcome(base64.run("read", "sub dir/empty")), outcome(raw.run("read", "sub dir/empty")));
}
