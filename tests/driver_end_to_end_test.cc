// Runs the built quennate_test in a project root of its own: with the real
// generator for the whole run, and with stand-in generators, build scripts
// and compilers for each way a step can fail.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

using namespace test_support;

namespace {

using lines = std::vector<std::string>;

// Scripts need the execute bit, as the driver or the shell starts them by path; the recreated
// test1.txt is expected to carry just the read and write bits below.
constexpr fs::perms rwx_owner = fs::perms::owner_all;
constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

// A project root one level above the driver's working directory: output/
// holds quennate_test and (unless a case leaves it out) the generator, beside
// build.sh and a bin/ for a stand-in compiler.
struct scratch_project {
    scratch_directory root;

    // The driver is started through this link with output/ as its working directory, so the
    // relative paths it prints, such as quennate_test_data/original, are the same in every scratch
    // project.
    scratch_project() {
        fs::create_directories(output());
        fs::create_symlink(quennate_test_program(), output() / "quennate_test");
    }
    fs::path output() const { return root / "output"; }
    // The driver makes this directory itself; before the first run it does not exist.
    fs::path workspace() const { return output() / "quennate_test_data"; }

    void link_real_generator() const {
        fs::create_symlink(quennate_program(), output() / "quennate");
    }
    // The body is plain sh text and the path is relative to the project root, so "bin/g++" and
    // "output/quennate" land where run_driver and the driver look for them.
    void write_script(const fs::path &relative, const std::string &body) const {
        write_file(root / relative, "#!/bin/sh\n" + body + "\n", rwx_owner);
    }
    // The stand-in compiler comes first on PATH, so "g++" finds it.
    command_result run_driver() const {
        std::string path_prefix;
        if (fs::exists(root / "bin" / "g++"))
            path_prefix = "PATH=" + shell_quoted((root / "bin").string()) + ":\"$PATH\" ";
        // The PATH assignment holds for this one command. Should cd fail, && keeps the driver from
        // starting and the failure shows in the status.
        return run_shell("cd " + shell_quoted(output().string()) + " && " + path_prefix +
                         "./quennate_test");
    }
};

// Quoted here because the callers paste it straight into the text of a shell script.
std::string real_generator() { return shell_quoted(quennate_program().string()); }

// What restore_trial prints: a first run creates everything, a second finds
// nothing to do, a third restores the tampered test1.txt.
const lines first_run_echo = {
    "Testing file recreation...",
    "Recreating single file...",
    "[quennate] \"test1.txt\": created",
    "Single file recreation returned true",
    "Recreating directory tree...",
    "[quennate] \"small.txt\": created",
    "[quennate] \"test2.bin\": created",
    "[quennate] \"test3.sh\": created",
    "[quennate] \"test1.txt\": created",
    "[quennate] \"nested.txt\": created",
    "Directory recreation returned true",
};
// With nothing to write, the "returned true" lines are missing along with the file lines.
const lines unchanged_run_echo = {
    "Testing file recreation...",
    "Recreating single file...",
    "Recreating directory tree...",
};
// Only the single recreated file is tampered with, so nothing follows the directory tree line.
const lines update_run_echo = {
    "Testing file recreation...",
    "Recreating single file...",
    "[quennate] \"test1.txt\": updated (hash changed)",
    "Single file recreation returned true",
    "Recreating directory tree...",
};

// The driver's whole standard output, with the parts that vary between cases.
struct expected_run {
    // The defaults describe a run in which everything works; a case overrides just the parts it
    // changes.
    lines first_echo = first_run_echo;
    // A list, because a mismatch prints two lines here: what differs, then the verdict.
    lines single_file_verdict = {"\u2713 Single file matches!"};
    lines tree_verdict = {"\u2713 Directory tree matches!"};
    lines second_echo = unchanged_run_echo;
    lines third_echo = update_run_echo;
    lines update_verdict = {"\u2713 File correctly restored after modification!"};

    // Puts the transcript together in the driver's order. Steps that print nothing of their own on
    // success (2, 5 and 6) are a bare heading, so output leaking from the build script or the
    // compiler breaks the comparison.
    lines all() const {
        lines out = {"=== Quennate Test Program ==="};
        // Each heading is preceded by an empty line; the title is the one line without it.
        auto heading = [&](const std::string &text) { out.insert(out.end(), {"", text}); };
        auto add = [&](const lines &more) { out.insert(out.end(), more.begin(), more.end()); };
        // The echoed output ends with a newline and the driver adds one more.
        auto echo = [&](const lines &more) {
            add(more);
            // For {"run 1"} this gives "run 1" and "", and the next heading brings its own "", so
            // two empty lines stand before step 8. After the third echo the verdict follows
            // directly, with one.
            out.push_back("");
        };
        heading("1. Creating test files...");
        add({"Created test files in: \"quennate_test_data/original\""});
        heading("2. Building quennate tool...");
        heading("3. Testing single file quennation...");
        add({"Generated: _test1.cpp and _test1.hpp"});
        heading("4. Testing directory quennation...");
        add({"Generated: _original.cpp and _original.hpp"});
        heading("5. Creating test program to recreate files...");
        heading("6. Compiling recreation test program...");
        heading("7. Running recreation test...");
        echo(first_echo);
        heading("8. Comparing original and recreated files...");
        heading("Comparing single file recreation:");
        add(single_file_verdict);
        heading("Comparing directory tree recreation:");
        add(tree_verdict);
        heading("9. Testing re-run (should detect no changes)...");
        echo(second_echo);
        heading("10. Testing update detection...");
        echo(third_echo);
        add(update_verdict);
        heading("=== Test Complete ===");
        return out;
    }
};

// The run's lines up to and including the first one equal to last.
lines through(const lines &run, const std::string &last) {
    lines out;
    for (const std::string &line : run) {
        out.push_back(line);
        // The whole line has to match, and the text where the driver stopped is kept while all
        // that would have come later is dropped.
        if (line == last) return out;
    }
    // A heading misspelt in a case is a test failure of its own, not a silently longer
    // expectation.
    ADD_FAILURE() << "no line " << last;
    return out;
}

lines full_run() { return expected_run{}.all(); }
// What a run prints when it stops in the given step: for "2. Building quennate tool..." that is
// the title, "", the step 1 heading, its "Created test files" line, "" and the step 2 heading, six
// lines in all.
lines through_step(const std::string &heading) { return through(full_run(), heading); }

void expect_output(const command_result &result, const lines &expected) {
    EXPECT_EQ(lines_of(result.out), expected);
    // The list of lines does not tell whether the last one was ended, so the raw text is checked
    // for it.
    EXPECT_TRUE(result.out.ends_with("\n")) << result.out;
}

void expect_complete_run(const command_result &result) {
    expect_output(result, full_run());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// Checks the workspace on disk rather than trusting the driver's own verdict.
void expect_workspace_of_a_complete_run(const scratch_project &project) {
    const fs::path workspace = project.workspace();
    // Both trees are held against the fixture, not against each other: originals written wrongly
    // and then recreated faithfully would still agree.
    EXPECT_EQ(tree_image(workspace / "original"), fixture_image());
    EXPECT_EQ(tree_image(workspace / "recreated" / "tree"), fixture_image());
    // Step 10 modifies this file, so its right bytes at the end also show that the third run
    // restored it.
    EXPECT_EQ(read_file(workspace / "recreated" / "test1.txt"), fixture_bytes("test1.txt"));
    EXPECT_EQ(permissions_of(workspace / "recreated" / "test1.txt"), rw_owner);
    const std::string source = read_file(workspace / "restore_trial.cpp");
    // The size is pinned apart from the comparison below, so a change to restore_trial.cpp that
    // alters its length needs a new number here too.
    EXPECT_EQ(source.size(), 656u);
    EXPECT_EQ(source, read_file(project_source_dir() / "restore_trial" / "restore_trial.cpp"));
    for (const char *unit : {"_test1.cpp", "_test1.hpp", "_original.cpp", "_original.hpp"})
        EXPECT_TRUE(fs::exists(workspace / "generated" / unit)) << unit;
}

// Things an earlier run could leave behind, read-only ones included.
void plant_leftovers(const scratch_project &project) {
    // Needs the workspace of a complete run: fs::permissions throws when recreated/test1.txt or
    // original/subdir is missing.
    const fs::path workspace = project.workspace();
    write_file(workspace / "recreated" / "tree" / "stale.txt", "old", fs::perms::owner_read);
    write_file(workspace / "generated" / "_stale.cpp", "old", fs::perms::owner_read);
    write_file(workspace / "original" / "subdir" / "stale.txt", "old", fs::perms::none);
    fs::permissions(workspace / "recreated" / "test1.txt", fs::perms::owner_read);
    // Comes last, since an ordinary user can create nothing in subdir once its write bit is gone.
    // For the same reason its entries cannot be removed until the driver gives the bit back.
    fs::permissions(workspace / "original" / "subdir", fs::perms::owner_read | fs::perms::owner_exec);
}

TEST(DriverRun, CompletesTwiceAndRemovesTheEarlierWorkspace) {
    scratch_project project;
    project.link_real_generator();
    // The generator is present, so this must never run.
    project.write_script("build.sh", "touch build_script_ran\nexit 1");

    const command_result first = project.run_driver();
    expect_complete_run(first);
    expect_workspace_of_a_complete_run(project);

    plant_leftovers(project);
    const command_result second = project.run_driver();
    // The same output as the first time, "created" lines included: had the recreated files
    // survived, restore_trial would have found them in place and printed less.
    expect_complete_run(second);
    expect_workspace_of_a_complete_run(project);
    EXPECT_FALSE(fs::exists(project.workspace() / "recreated" / "tree" / "stale.txt"));
    // The workspace check only asks whether the four units exist, so a stray file in generated/
    // would get past it.
    EXPECT_FALSE(fs::exists(project.workspace() / "generated" / "_stale.cpp"));
    EXPECT_FALSE(fs::exists(project.workspace() / "original" / "subdir" / "stale.txt"));

    // Build scripts run in the project root, as the case whose script links output/quennate relies
    // on, so the marker would appear here.
    EXPECT_FALSE(fs::exists(project.root / "build_script_ran"));
}

// A restore_trial that the stand-in compiler writes: it counts its runs in
// the workspace, prints "run N", copies the originals into place when told
// to, and fails on the run given (0: never).
std::string stand_in_compiler(int failing_run, bool recreates) {
    // Without a runs file cat fails and echo supplies 0, so the first run is number 1. The file
    // lies in the workspace and goes with it when the driver starts over.
    std::string program = "n=$(( $(cat runs 2>/dev/null || echo 0) + 1 ))\necho $n > runs\n"
                          "echo \"run $n\"\n";
    // The old tree is removed first, because cp -R into an existing directory would make
    // recreated/tree/original instead. Copying on every run also undoes the change of step 10, so
    // the update verdict holds.
    if (recreates)
        program += "cp -p original/test1.txt recreated/ && rm -rf recreated/tree && "
                   "cp -pR original recreated/tree\n";
    // As the last command, this test gives the script its exit status. With failing_run 2, run 1
    // ends with 0 and run 2 with 1; 0 never matches, as counting starts at 1.
    program += "[ $n -ne " + std::to_string(failing_run) + " ]\n";
    // The quoted 'EOF' keeps $n and $(...) unexpanded until restore_trial itself runs. The
    // compiler's arguments are ignored, and chmod's status becomes that of the compilation.
    return "cat > restore_trial <<'EOF'\n#!/bin/sh\n" + program + "EOF\nchmod +x restore_trial";
}

struct failure_case {
    // Also used as the last part of the test's name, so it has to be unique and made of letters,
    // digits and underscores.
    const char *name;
    std::optional<std::string> generator;  // script body; none: no generator at all
    std::string build_script;
    std::optional<std::string> compiler;   // script body of a stand-in g++
    lines expected_stdout;
    std::string expected_stderr;
    // This and the status come last with defaults, so a case that fails in the usual way leaves
    // them out; one that ends with 0 has to spell out both.
    bool real_compiler_diagnostics_first = false;  // they precede expected_stderr
    int expected_status = 1;
};

// GoogleTest prints a parameter with this operator; without it a failure would show the raw bytes
// of the struct.
std::ostream &operator<<(std::ostream &out, const failure_case &item) { return out << item.name; }

// The driver calls the generator as "-s INPUT OUTDIR", so $2 is the input: test1.txt in step 3
// goes to the real generator, the directory in step 4 to the action. The action must end in exit
// or exec, or the real generator runs after it.
std::string delegate_unless_directory(const std::string &directory_action) {
    return "if [ -d \"$2\" ]; then " + directory_action + "; fi\nexec " + real_generator() +
           " \"$@\"";
}

std::vector<failure_case> failure_cases() {
    // Where a generator is present this script is a tripwire: running it would end the driver with
    // "Failed to build quennate!".
    const std::string fails = "echo build chatter\nexit 1";
    expected_run wrong_tree;
    // small.txt holds 1 byte and its altered copy "yy" 2. The mismatch is only reported: the later
    // steps still run and the status is 0. Their echoes stay the usual ones, since the unit
    // compares against its own altered bytes.
    wrong_tree.tree_verdict = {
        "File size mismatch: \"quennate_test_data/original/small.txt\" (1) vs "
        "\"quennate_test_data/recreated/tree/small.txt\" (2)",
        "\u2717 Directory tree does NOT match!"};
    expected_run copied_by_stand_in;
    copied_by_stand_in.first_echo = {"run 1"};
    copied_by_stand_in.second_echo = {"run 2"};
    copied_by_stand_in.third_echo = {"run 3"};
    return {
        {"generator_missing_and_build_script_failing", std::nullopt, fails, std::nullopt,
         through_step("2. Building quennate tool..."), "Failed to build quennate!\n"},
        {"generator_missing_and_build_script_making_it", std::nullopt,
         "echo build chatter\nln -s " + real_generator() + " output/quennate", std::nullopt,
         full_run(), "", false, 0},
        {"generator_failing_on_the_file", "echo generator chatter\nexit 1", fails, std::nullopt,
         through_step("3. Testing single file quennation..."),
         "Failed to quennate single file!\n"},
        {"generator_writing_nothing", "echo generator chatter\nexit 0", fails, std::nullopt,
         through_step("3. Testing single file quennation..."), "Generated files not found!\n"},
        {"generator_writing_only_the_source", ": > \"$3/_test1.cpp\"", fails, std::nullopt,
         through_step("3. Testing single file quennation..."), "Generated files not found!\n"},
        {"generator_failing_on_the_directory", delegate_unless_directory("exit 1"), fails,
         std::nullopt, through_step("4. Testing directory quennation..."),
         "Failed to quennate directory!\n"},
        {"generator_writing_nothing_for_the_directory", delegate_unless_directory("exit 0"),
         fails, std::nullopt, through_step("4. Testing directory quennation..."),
         "Generated directory files not found!\n"},
        {"units_that_do_not_compile",
         "if [ -d \"$2\" ]; then s=original; else s=test1; fi\n"
         "echo 'this is not C++' > \"$3/_$s.cpp\"\n: > \"$3/_$s.hpp\"",
         fails, std::nullopt, through_step("6. Compiling recreation test program..."),
         "Failed to compile test program!\nOutput: \n", true},
        // Shows the exact command line and working directory of step 6.
        {"compiler_failing_with_output", real_generator() + " \"$@\"", fails,
         "echo \"$(basename \"$PWD\") $*\"\nexit 1",
         through_step("6. Compiling recreation test program..."),
         "Failed to compile test program!\nOutput: quennate_test_data -std=c++23 -static -I. "
         "restore_trial.cpp generated/_test1.cpp generated/_original.cpp -o restore_trial\n\n"},
        {"test_program_failing_on_the_first_run", real_generator() + " \"$@\"", fails,
         stand_in_compiler(1, true), through_step("7. Running recreation test..."),
         "Failed to run recreation test!\n"},
        {"test_program_failing_on_the_re_run", real_generator() + " \"$@\"", fails,
         stand_in_compiler(2, true),
         through(copied_by_stand_in.all(), "9. Testing re-run (should detect no changes)..."),
         "Failed to re-run recreation test!\n"},
        {"test_program_failing_on_the_update", real_generator() + " \"$@\"", fails,
         stand_in_compiler(3, true),
         through(copied_by_stand_in.all(), "10. Testing update detection..."),
         "Failed to test update!\n"},
        {"test_program_that_passes_every_run", real_generator() + " \"$@\"", fails,
         stand_in_compiler(0, true), copied_by_stand_in.all(), "", false, 0},
        // The directory unit is made from a copy whose small.txt is wrong.
        {"unit_recreating_a_wrong_file",
         delegate_unless_directory(
             "rm -rf ../altered && mkdir ../altered && cp -pR \"$2\" ../altered/original && "
             "printf yy > ../altered/original/small.txt && exec " +
             real_generator() + " -s ../altered/original \"$3\""),
         fails, std::nullopt, wrong_tree.all(), "", false, 0},
    };
}

class DriverFailure : public testing::TestWithParam<failure_case> {};

TEST_P(DriverFailure, ReportsTheStepAndEndsWithItsStatus) {
    const failure_case &item = GetParam();
    scratch_project project;
    // With no script the name output/quennate stays free, and the driver has to turn to build.sh.
    if (item.generator) project.write_script("output/quennate", *item.generator);
    project.write_script("build.sh", item.build_script);
    if (item.compiler) project.write_script("bin/g++", *item.compiler);

    const command_result result = project.run_driver();
    expect_output(result, item.expected_stdout);
    if (item.real_compiler_diagnostics_first) {
        EXPECT_TRUE(result.err.ends_with(item.expected_stderr)) << result.err;
        // ends_with alone would also accept the driver's message with nothing before it; the
        // greater size shows that the compiler's diagnostics came through.
        EXPECT_GT(result.err.size(), item.expected_stderr.size()) << result.err;
    } else {
        EXPECT_EQ(result.err, item.expected_stderr);
    }
    EXPECT_EQ(result.status, item.expected_status);
}

// The case name completes the test's name, as in
// EachStep/DriverFailure.ReportsTheStepAndEndsWithItsStatus/generator_missing_and_build_script_failing,
// so a single case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(EachStep, DriverFailure, testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// restore_trial "succeeds" without writing anything: the single file shows
// as missing, and walking the missing tree is a filesystem error that ends
// the driver with its message.
TEST(DriverRun, FilesystemErrorEndsTheRunWithItsMessage) {
    scratch_project project;
    project.link_real_generator();
    project.write_script("build.sh", "exit 1");
    // Prints "run N" and exits with 0 each time but copies nothing, so the driver gets past step 7
    // with no recreated files.
    project.write_script("bin/g++", stand_in_compiler(0, false));

    const command_result result = project.run_driver();
    expected_run nothing_recreated;
    nothing_recreated.first_echo = {"run 1"};
    nothing_recreated.single_file_verdict = {
        "File existence mismatch: \"quennate_test_data/original/test1.txt\" vs "
        "\"quennate_test_data/recreated/test1.txt\"",
        "\u2717 Single file does NOT match!"};
    // Cut at the heading because the error strikes before any tree verdict; the default verdict
    // and the later echoes left in nothing_recreated are never compared.
    expect_output(result, through(nothing_recreated.all(), "Comparing directory tree recreation:"));
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    // Only the path is looked for, as the wording of a filesystem error belongs to the standard
    // library.
    EXPECT_NE(result.err.find("quennate_test_data/recreated/tree"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.status, 1);
}

}  // namespace
