// The input stamp the CMake function checks on every build: it must move on
// every change the generator would see, a chmod or an edit that keeps the
// file's time included, and stay put (file and time) when nothing changed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "generator.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

constexpr fs::perms read_write = fs::perms::owner_read | fs::perms::owner_write;

std::string quennate() { return shell_quoted(quennate_program().string()); }

void write_input(const fs::path &input) {
    fs::create_directories(input / "sub" / "deeper");
    write_file(input / "a.txt", "alpha", read_write);
    write_file(input / "b.txt", "bravo", read_write);
    write_file(input / "sub" / "line\nbreak.txt", "charlie", read_write);
    write_file(input / "sub" / "deeper" / "d.bin", random_bytes(300, 4), read_write);
    fs::create_symlink("a.txt", input / "link.txt");
    fs::create_symlink("nowhere.txt", input / "dangling.txt");
    write_file(input.parent_path() / "outside.txt", "echo", read_write);
    fs::create_symlink("../outside.txt", input / "outside_link.txt");
}

// Waits until a file written now gets a later time than every file written
// so far: the file system's clock ticks coarsely, and a change must be seen
// even when it lands in the tick its file was made in.
void wait_for_next_time_tick(const fs::path &probe) {
    write_file(probe, "", read_write);
    const auto first = fs::last_write_time(probe);
    while (fs::last_write_time(probe) == first) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        write_file(probe, "", read_write);
    }
}

// Same bytes count, modification time set back: only the change time tells.
void rewrite_keeping_time(const fs::path &file, const std::string &bytes) {
    const auto time = fs::last_write_time(file);
    write_file(file, bytes, permissions_of(file));
    fs::last_write_time(file, time);
}

struct change {
    const char *what;
    std::function<void(const fs::path &input)> apply;
};

TEST(InputSignature, MovesOnEveryChangeTheGeneratorWouldSee) {
    const std::vector<change> changes = {
        {"chmod +x", [](const fs::path &in) {
             fs::permissions(in / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
         }},
        {"edit keeping size and time", [](const fs::path &in) { rewrite_keeping_time(in / "b.txt", "BRAVO"); }},
        {"edit of a name with a line break",
         [](const fs::path &in) { rewrite_keeping_time(in / "sub" / "line\nbreak.txt", "CHARLIE"); }},
        {"edit deep down", [](const fs::path &in) {
             write_file(in / "sub" / "deeper" / "d.bin", random_bytes(300, 5), read_write);
         }},
        {"touch", [](const fs::path &in) {
             fs::last_write_time(in / "a.txt", fs::file_time_type::clock::now());
         }},
        {"file added", [](const fs::path &in) { write_file(in / "sub" / "e.txt", "", read_write); }},
        {"file removed", [](const fs::path &in) { fs::remove(in / "b.txt"); }},
        {"file renamed", [](const fs::path &in) { fs::rename(in / "b.txt", in / "c.txt"); }},
        {"empty directory added", [](const fs::path &in) { fs::create_directory(in / "empty"); }},
        {"link pointed elsewhere", [](const fs::path &in) {
             fs::remove(in / "link.txt");
             fs::create_symlink("b.txt", in / "link.txt");
         }},
        {"file outside edited, reached by a link",
         [](const fs::path &in) { rewrite_keeping_time(in.parent_path() / "outside.txt", "ECHO"); }},
        {"dangling link's target made", [](const fs::path &in) {
             write_file(in / "nowhere.txt", "", read_write);
         }},
        {"file turned into a directory", [](const fs::path &in) {
             fs::remove(in / "b.txt");
             fs::create_directory(in / "b.txt");
         }},
    };
    for (const change &each : changes) {
        SCOPED_TRACE(each.what);
        scratch_directory scratch;
        const fs::path input = scratch / "input";
        write_input(input);
        const std::string before = quennate::input_signature(input, {});
        EXPECT_EQ(quennate::input_signature(input, {}), before) << "unstable with nothing changed";
        wait_for_next_time_tick(scratch / "probe");
        each.apply(input);
        EXPECT_NE(quennate::input_signature(input, {}), before);
    }
}

TEST(InputSignature, SingleFileInputAndExcludedNames) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    write_input(input);
    const std::string file_signature = quennate::input_signature(input / "a.txt", {});
    fs::permissions(input / "b.txt", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(quennate::input_signature(input / "a.txt", {}), file_signature) << "another file changed";
    fs::permissions(input / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_NE(quennate::input_signature(input / "a.txt", {}), file_signature);

    const std::vector<std::string> excluded = {"sub/deeper/d.bin"};
    const std::string tree_signature = quennate::input_signature(input, excluded);
    write_file(input / "sub" / "deeper" / "d.bin", "changed", read_write);
    EXPECT_EQ(quennate::input_signature(input, excluded), tree_signature);
}

// What --exclude leaves out has no line, and a change inside an excluded
// directory moves nothing, so it rebuilds nothing; the same patterns leave
// the rest seen as before.
TEST(InputSignature, ExclusionsLeaveOutWhatTheyMatch) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    write_input(input);
    write_file(input / ".git" / "HEAD", "ref", read_write);
    write_file(input / "a.txt~", "backup", read_write);
    const std::vector<std::string> patterns = {".git", "*~", "sub/deeper/"};
    const std::string before = quennate::input_signature(input, {}, patterns);
    for (const char *left_out : {".git", "a.txt~", "deeper", "d.bin"})
        EXPECT_EQ(before.find(left_out), std::string::npos) << left_out << " in\n" << before;
    EXPECT_NE(before.find("sub/line\\nbreak.txt"), std::string::npos) << before;
    wait_for_next_time_tick(scratch / "probe");
    const std::vector<std::function<void()>> unseen = {
        [&] { write_file(input / ".git" / "HEAD", "other ref", read_write); },
        [&] { write_file(input / ".git" / "objects" / "new", "object", read_write); },
        [&] { fs::permissions(input / "a.txt~", fs::perms::owner_exec, fs::perm_options::add); },
        [&] { write_file(input / "b.txt~", "new backup", read_write); },
        [&] { write_file(input / "sub" / "deeper" / "d.bin", "changed", read_write); },
        [&] { fs::remove_all(input / "sub" / "deeper"); },
    };
    for (const auto &change : unseen) change();
    EXPECT_EQ(quennate::input_signature(input, {}, patterns), before);
    write_file(input / "sub" / "new.txt", "seen", read_write);
    EXPECT_NE(quennate::input_signature(input, {}, patterns), before);
}

// The command line's --exclude reaches the stamp and the listing alike.
TEST(InputStamp, HonoursExcludeOnTheCommandLine) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    write_input(input);
    write_file(input / "cache" / "x", "x", read_write);
    const fs::path stamp = scratch / "stamp";
    const std::string command = quennate() + " --stamp " + shell_quoted(stamp.string()) +
                                " --exclude cache/ --exclude '*.bin' " + shell_quoted(input.string());
    ASSERT_EQ(run_shell(command).status, 0);
    EXPECT_EQ(read_file(stamp), quennate::input_signature(input, {}, {"cache/", "*.bin"}));
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(stamp, long_ago);
    write_file(input / "cache" / "y", "y", read_write);
    write_file(input / "sub" / "deeper" / "d.bin", "changed", read_write);
    ASSERT_EQ(run_shell(command).status, 0);
    EXPECT_EQ(fs::last_write_time(stamp), long_ago) << "a change in what is excluded was seen";
    command_result listed =
        run_shell(quennate() + " --list --exclude cache/ --exclude '*.bin' " + shell_quoted(input.string()));
    EXPECT_EQ(listed.out.find("cache"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(".bin"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;
}

TEST(InputStamp, RewrittenOnlyWhenTheInputChanged) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    const fs::path stamp = scratch / "stamps" / "_input.inputs";
    write_input(input);
    const std::string command = quennate() + " --stamp " + shell_quoted(stamp.string()) + " " +
                                shell_quoted(input.string());
    command_result first = run_shell(command);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out + first.err, "");
    EXPECT_EQ(read_file(stamp), quennate::input_signature(input, {}));

    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(stamp, long_ago);
    ASSERT_EQ(run_shell(command).status, 0);
    EXPECT_EQ(fs::last_write_time(stamp), long_ago) << "rewritten with nothing changed";

    fs::permissions(input / "sub" / "line\nbreak.txt", fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_EQ(run_shell(command).status, 0);
    EXPECT_NE(fs::last_write_time(stamp), long_ago);
    EXPECT_EQ(read_file(stamp), quennate::input_signature(input, {}));
}

// A stamp or a unit inside the input must not count, or each build would
// see the last one's output as a change.
TEST(InputStamp, OwnFilesInsideTheInputDoNotCount) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    write_input(input);
    const fs::path outdir = input / "generated";
    const std::string stamp_command = quennate() + " --stamp " +
                                      shell_quoted((outdir / "_input.inputs").string()) +
                                      " --stem input " + shell_quoted(input.string()) + " " +
                                      shell_quoted(outdir.string());
    generate_unit(input, outdir, "--stem input");
    ASSERT_EQ(run_shell(stamp_command).status, 0);
    const std::string stamped = read_file(outdir / "_input.inputs");
    wait_for_next_time_tick(scratch / "probe");
    generate_unit(input, outdir, "--stem input");  // same text, same files
    ASSERT_EQ(run_shell(stamp_command).status, 0);
    EXPECT_EQ(read_file(outdir / "_input.inputs"), stamped);
    EXPECT_EQ(stamped.find("_input.hpp"), std::string::npos) << stamped;
    EXPECT_EQ(stamped.find("_input.inputs"), std::string::npos) << stamped;
}

// As a build system runs it: the stamp first, then OUTDIR made inside the
// input, then the unit. Neither the stamp, the listing nor the unit may see
// that directory, or the next build would differ from the first.
TEST(InputStamp, OutdirMadeInsideTheInputDoesNotCount) {
    for (const std::string relative : {"gen", "new/er/gen"}) {
        SCOPED_TRACE(relative);
        scratch_directory scratch;
        const fs::path input = scratch / "input", outdir = input / relative;
        write_input(input);
        const std::string operands = shell_quoted(input.string()) + " " + shell_quoted(outdir.string());
        const std::string stamp_command =
            quennate() + " --stamp " + shell_quoted((scratch / "stamp").string()) + " " + operands;
        ASSERT_EQ(run_shell(stamp_command).status, 0);
        const std::string stamped = read_file(scratch / "stamp");
        const std::string listed = run_shell(quennate() + " --list " + operands).out;
        fs::create_directories(outdir);
        EXPECT_EQ(run_shell(quennate() + " --list " + operands).out, listed);
        command_result generated = generate_unit(input, outdir);
        ASSERT_EQ(generated.status, 0) << generated.err;
        ASSERT_EQ(run_shell(stamp_command).status, 0);
        EXPECT_EQ(read_file(scratch / "stamp"), stamped);
        EXPECT_EQ(read_file(outdir / "_input.cpp").find("\", nullptr"), std::string::npos)
            << "an empty directory was recorded";
    }
}

// The same for the dependency file's directory, made before the unit.
TEST(InputStamp, DepfileDirectoryMadeInsideTheInputIsNoEmptyLeaf) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    write_input(input);
    fs::create_directories(input / "deps" / "here");
    command_result generated = generate_unit(
        input, scratch / "out", "--depfile " + shell_quoted((input / "deps" / "here" / "unit.d").string()));
    ASSERT_EQ(generated.status, 0) << generated.err;
    EXPECT_EQ(read_file(scratch / "out" / "_input.cpp").find("\", nullptr"), std::string::npos)
        << "an empty directory was recorded";
}

TEST(InputStamp, ErrorsAsTheGeneratorGivesThem) {
    scratch_directory scratch;
    const fs::path missing = scratch / "missing";
    command_result failed = run_shell(quennate() + " --stamp " + shell_quoted((scratch / "s").string()) +
                                      " " + shell_quoted(missing.string()));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "quennate: cannot read input: No such file or directory [" + missing.string() + "]\n");
    EXPECT_FALSE(fs::exists(scratch / "s"));

    command_result usage = run_shell(quennate() + " --stamp " + shell_quoted((scratch / "s").string()));
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err.rfind("quennate: ", 0), 0u) << usage.err;
}

}  // namespace
