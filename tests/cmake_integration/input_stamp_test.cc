// The input stamp the CMake function checks on every build: it must move on
// every change the generator would see, a chmod or an edit that keeps the
// file's time included, and stay put (file and time) when nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "generator.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

// Owner read and write with no execute bit, so the cases below that add owner_exec make a real
// change of mode.
constexpr fs::perms read_write = fs::perms::owner_read | fs::perms::owner_write;

// The result is already quoted for the shell; callers paste it into a command string and append
// options after a space.
std::string quennate() { return shell_quoted(quennate_program().string()); }

// Builds the tree the tests share: files at three depths, a name holding a line break, a file of
// random bytes and three symbolic links. It also writes outside.txt beside the input, so the
// input's parent must be a directory the test owns, here the scratch directory.
void write_input(const fs::path &input) {
    fs::create_directories(input / "sub" / "deeper");
    write_file(input / "a.txt", "alpha", read_write);
    write_file(input / "b.txt", "bravo", read_write);
    write_file(input / "sub" / "line\nbreak.txt", "charlie", read_write);
    write_file(input / "sub" / "deeper" / "d.bin", random_bytes(300, 4), read_write);
    // Link targets are relative to the directory holding the link. This one resolves to
    // input/a.txt, the next to a name that does not exist until a test makes it, and the last
    // leaves the input through its parent.
    fs::create_symlink("a.txt", input / "link.txt");
    fs::create_symlink("nowhere.txt", input / "dangling.txt");
    write_file(input.parent_path() / "outside.txt", "echo", read_write);
    fs::create_symlink("../outside.txt", input / "outside_link.txt");
}

// Waits until a file written now gets a later time than every file written
// so far: the file system's clock ticks coarsely, and a change must be seen
// even when it lands in the tick its file was made in.
void wait_for_next_time_tick(const fs::path &probe) {
    // The probe must lie outside the input, or making it would itself change the tree being
    // measured. Callers pass a path in the scratch directory, beside the input.
    write_file(probe, "", read_write);
    const auto first = fs::last_write_time(probe);
    // The probe has to be written again in each round: its time moves on a write, not with the
    // clock, so sleeping alone would never end the loop.
    while (fs::last_write_time(probe) == first) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        write_file(probe, "", read_write);
    }
}

// Same bytes count, modification time set back: only the change time tells.
void rewrite_keeping_time(const fs::path &file, const std::string &bytes) {
    // The time has to be read before the write and put back after it. The caller must pass as many
    // bytes as the file holds, as with "bravo" and "BRAVO", five each; nothing here checks that.
    // Keeping the permissions stops a change of mode from giving the edit away.
    const auto time = fs::last_write_time(file);
    write_file(file, bytes, permissions_of(file));
    fs::last_write_time(file, time);
}

// One edit of the tree with its label. The label goes into the failure trace, and the edit gets
// the input's root, from which it may also reach the file beside it.
struct change {
    const char *what;
    std::function<void(const fs::path &input)> apply;
};

// Each case gets its own scratch tree, so no edit builds on an earlier one. The signature is taken
// before the edit and compared after it, and a difference is the pass.
TEST(InputSignature, MovesOnEveryChangeTheGeneratorWouldSee) {
    const std::vector<change> changes = {
        {"chmod +x", [](const fs::path &in) {
             // Only the mode changes here, from 0600 to 0700; the contents and the modification
             // time stay.
             fs::permissions(in / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
         }},
        {"edit keeping size and time", [](const fs::path &in) { rewrite_keeping_time(in / "b.txt", "BRAVO"); }},
        {"edit of a name with a line break",
         [](const fs::path &in) { rewrite_keeping_time(in / "sub" / "line\nbreak.txt", "CHARLIE"); }},
        {"edit deep down", [](const fs::path &in) {
             write_file(in / "sub" / "deeper" / "d.bin", random_bytes(300, 5), read_write);
         }},
        {"touch", [](const fs::path &in) {
             // The opposite of the edits that keep the time: the bytes stay and the modification
             // time moves.
             fs::last_write_time(in / "a.txt", fs::file_time_type::clock::now());
         }},
        {"file added", [](const fs::path &in) { write_file(in / "sub" / "e.txt", "", read_write); }},
        {"file removed", [](const fs::path &in) { fs::remove(in / "b.txt"); }},
        {"file renamed", [](const fs::path &in) { fs::rename(in / "b.txt", in / "c.txt"); }},
        {"empty directory added", [](const fs::path &in) { fs::create_directory(in / "empty"); }},
        {"link pointed elsewhere", [](const fs::path &in) {
             // The old link has to go first, as create_symlink fails on a name that exists. The
             // new target is a regular file of the same size as the old one, five bytes.
             fs::remove(in / "link.txt");
             fs::create_symlink("b.txt", in / "link.txt");
         }},
        {"file outside edited, reached by a link",
         [](const fs::path &in) { rewrite_keeping_time(in.parent_path() / "outside.txt", "ECHO"); }},
        {"dangling link's target made", [](const fs::path &in) {
             // This does two things at once: it adds an entry to the input and gives dangling.txt
             // something to resolve to.
             write_file(in / "nowhere.txt", "", read_write);
         }},
        {"file turned into a directory", [](const fs::path &in) {
             // The name stays and its kind changes, so a signature made of names alone would miss
             // it.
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
        // Without this check a signature that differs on every call would satisfy the comparison
        // after the edit in all the cases.
        EXPECT_EQ(quennate::input_signature(input, {}), before) << "unstable with nothing changed";
        // The wait belongs between the tree's making and the edit. An edit in the same clock tick
        // could leave the file with the change time it already had.
        wait_for_next_time_tick(scratch / "probe");
        each.apply(input);
        EXPECT_NE(quennate::input_signature(input, {}), before);
    }
}

TEST(InputSignature, SingleFileInputAndExcludedNames) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    write_input(input);
    // With a file as the input, its signature must depend on that file alone: the chmod of its
    // neighbour b.txt leaves it as it was, the chmod of a.txt moves it. No clock tick is waited
    // for, so the new mode has to show even if the times come out equal.
    const std::string file_signature = quennate::input_signature(input / "a.txt", {});
    fs::permissions(input / "b.txt", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(quennate::input_signature(input / "a.txt", {}), file_signature) << "another file changed";
    fs::permissions(input / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_NE(quennate::input_signature(input / "a.txt", {}), file_signature);

    // The second argument names files to leave out, by their path relative to the input. The write
    // below takes d.bin from 300 bytes to 7, which would show if the name were still counted.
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
    // Nothing has made .git by now, so this relies on write_file making missing parent
    // directories, as does the write to .git/objects/new further down.
    write_file(input / ".git" / "HEAD", "ref", read_write);
    write_file(input / "a.txt~", "backup", read_write);
    // Three forms of pattern: a plain name, a wildcard, and a directory path with a closing slash.
    // Together they must drop .git, a.txt~ and sub/deeper with the file in it.
    const std::vector<std::string> patterns = {".git", "*~", "sub/deeper/"};
    const std::string before = quennate::input_signature(input, {}, patterns);
    for (const char *left_out : {".git", "a.txt~", "deeper", "d.bin"})
        EXPECT_EQ(before.find(left_out), std::string::npos) << left_out << " in\n" << before;
    // The search text holds a backslash and the letter n, not a real line break: the signature
    // must escape the name. It also shows that the patterns did not empty the signature.
    EXPECT_NE(before.find("sub/line\\nbreak.txt"), std::string::npos) << before;
    wait_for_next_time_tick(scratch / "probe");
    // The edits are applied one after another and compared once at the end. Making b.txt~ and
    // removing sub/deeper also move the modification times of input and sub, so an equal signature
    // means that the times of those directories do not count either.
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
    // The counterpart to the unseen edits: new.txt matches none of the patterns, so it must still
    // move the signature.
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
    // The wildcard is in single quotes so that the shell hands it to the program as it stands
    // instead of expanding it.
    const std::string command = quennate() + " --stamp " + shell_quoted(stamp.string()) +
                                " --exclude cache/ --exclude '*.bin' " + shell_quoted(input.string());
    ASSERT_EQ(run_shell(command).status, 0);
    // The file must hold exactly what the library returns for the same patterns, with nothing
    // added around it.
    EXPECT_EQ(read_file(stamp), quennate::input_signature(input, {}, {"cache/", "*.bin"}));
    // A time one day back makes a rewrite visible: a stamp written now could not carry it, however
    // coarse the file system's clock is.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(stamp, long_ago);
    write_file(input / "cache" / "y", "y", read_write);
    write_file(input / "sub" / "deeper" / "d.bin", "changed", read_write);
    ASSERT_EQ(run_shell(command).status, 0);
    EXPECT_EQ(fs::last_write_time(stamp), long_ago) << "a change in what is excluded was seen";
    // The listing is searched for what must be absent and then for a.txt, which must be present,
    // so empty output cannot pass.
    command_result listed =
        run_shell(quennate() + " --list --exclude cache/ --exclude '*.bin' " + shell_quoted(input.string()));
    EXPECT_EQ(listed.out.find("cache"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(".bin"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;
}

TEST(InputStamp, RewrittenOnlyWhenTheInputChanged) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    // The test does not make the stamps directory, so the command has to make the stamp's parent
    // itself.
    const fs::path stamp = scratch / "stamps" / "_input.inputs";
    write_input(input);
    const std::string command = quennate() + " --stamp " + shell_quoted(stamp.string()) + " " +
                                shell_quoted(input.string());
    command_result first = run_shell(command);
    ASSERT_EQ(first.status, 0) << first.err;
    // A successful run prints nothing on either stream.
    EXPECT_EQ(first.out + first.err, "");
    EXPECT_EQ(read_file(stamp), quennate::input_signature(input, {}));

    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(stamp, long_ago);
    ASSERT_EQ(run_shell(command).status, 0);
    EXPECT_EQ(fs::last_write_time(stamp), long_ago) << "rewritten with nothing changed";

    // The changed file is the one with a line break in its name, so the command line is tested on
    // the awkward name too.
    fs::permissions(input / "sub" / "line\nbreak.txt", fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_EQ(run_shell(command).status, 0);
    EXPECT_NE(fs::last_write_time(stamp), long_ago);
    // The new text must match the input as it is now; a new time on the old text would not be
    // enough.
    EXPECT_EQ(read_file(stamp), quennate::input_signature(input, {}));
}

// A stamp or a unit inside the input must not count, or each build would
// see the last one's output as a change.
TEST(InputStamp, OwnFilesInsideTheInputDoNotCount) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    write_input(input);
    const fs::path outdir = input / "generated";
    // OUTDIR and the stem are passed here as well as to the generator, so that both speak of the
    // same unit, whose files are named _input.* in that directory.
    const std::string stamp_command = quennate() + " --stamp " +
                                      shell_quoted((outdir / "_input.inputs").string()) +
                                      " --stem input " + shell_quoted(input.string()) + " " +
                                      shell_quoted(outdir.string());
    // The unit is generated before the first stamp, so its files already lie inside the input when
    // the signature is first taken.
    generate_unit(input, outdir, "--stem input");
    ASSERT_EQ(run_shell(stamp_command).status, 0);
    const std::string stamped = read_file(outdir / "_input.inputs");
    // After the wait, files written by the second generation would get later times, so counting
    // them would change the stamp's text.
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
    // The first path needs one new directory, the second three: new, new/er and new/er/gen. The
    // parents made on the way to OUTDIR must go unseen too.
    for (const std::string relative : {"gen", "new/er/gen"}) {
        SCOPED_TRACE(relative);
        scratch_directory scratch;
        const fs::path input = scratch / "input", outdir = input / relative;
        write_input(input);
        const std::string operands = shell_quoted(input.string()) + " " + shell_quoted(outdir.string());
        const std::string stamp_command =
            quennate() + " --stamp " + shell_quoted((scratch / "stamp").string()) + " " + operands;
        ASSERT_EQ(run_shell(stamp_command).status, 0);
        // Both the stamp's text and the listing are kept from before OUTDIR exists; the later runs
        // are compared with these.
        const std::string stamped = read_file(scratch / "stamp");
        const std::string listed = run_shell(quennate() + " --list " + operands).out;
        fs::create_directories(outdir);
        EXPECT_EQ(run_shell(quennate() + " --list " + operands).out, listed);
        command_result generated = generate_unit(input, outdir);
        ASSERT_EQ(generated.status, 0) << generated.err;
        ASSERT_EQ(run_shell(stamp_command).status, 0);
        EXPECT_EQ(read_file(scratch / "stamp"), stamped);
        // The searched text is a closing quote followed by nullptr, which marks an empty directory
        // in the generated source. write_input leaves no directory empty, so a match could come
        // only from OUTDIR or the parents made for it.
        EXPECT_EQ(read_file(outdir / "_input.cpp").find("\", nullptr"), std::string::npos)
            << "an empty directory was recorded";
    }
}

// The same for the dependency file's directory, made before the unit.
TEST(InputStamp, DepfileDirectoryMadeInsideTheInputIsNoEmptyLeaf) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    write_input(input);
    // The directory is still empty when the generation starts, since unit.d is yet to be written,
    // so it would look like an empty directory of the input. The unit itself goes outside the
    // input, which leaves this as the only directory in question.
    fs::create_directories(input / "deps" / "here");
    command_result generated = generate_unit(
        input, scratch / "out", "--depfile " + shell_quoted((input / "deps" / "here" / "unit.d").string()));
    ASSERT_EQ(generated.status, 0) << generated.err;
    EXPECT_EQ(read_file(scratch / "out" / "_input.cpp").find("\", nullptr"), std::string::npos)
        << "an empty directory was recorded";
}

// Whatever was opened in the directory watch looks at since the last call.
std::vector<std::string> names_opened(int watch) {
    // The descriptor must be non-blocking: once the queue is empty, read returns -1 and the loop
    // ends with the names gathered so far. On a blocking one the call would wait for another
    // event.
    std::vector<std::string> names;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment, which
    // a plain char array does not promise.
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t got = ::read(watch, events, sizeof events);
        if (got <= 0) return names;
        for (ssize_t at = 0; at < got;) {
            const inotify_event *event = reinterpret_cast<const inotify_event *>(events + at);
            // A length of zero means the event concerns the watched directory itself and carries
            // no name.
            if (event->len > 0) names.push_back(event->name);
            // Records vary in length: the fixed header is followed by len bytes, which include the
            // name's padding. Stepping by the header alone would land inside the name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// A stamp path where something else stands is refused by kind, unopened (a
// FIFO would block the build, a device might never end), and left as it is.
TEST(InputStamp, NonRegularStampFileIsRefusedUnopened) {
    // The kind is the wording expected in the error message. A maker that returns false causes its
    // case to be skipped, as happens with the device when the user may not make one.
    struct {
        const char *what;
        const char *kind;
        std::function<bool(const fs::path &stamp)> make;  // false: cannot be made here
    } cases[] = {
        {"FIFO", "a FIFO", [](const fs::path &stamp) { return ::mkfifo(stamp.c_str(), 0600) == 0; }},
        {"link to /dev/zero", "a symbolic link",
         [](const fs::path &stamp) {
             // Reading through this link would give zeros without end. create_symlink returns
             // nothing and throws on failure, so reaching the next line means the link was made.
             fs::create_symlink("/dev/zero", stamp);
             return true;
         }},
        {"link to a stamp", "a symbolic link",
         [](const fs::path &stamp) {
             // The link leads to a regular file, yet it must be refused as well: what counts is
             // the kind of the path itself, not of what it points to.
             write_file(stamp.parent_path() / "real", "", read_write);
             fs::create_symlink("real", stamp);
             return true;
         }},
        {"directory", "a directory",
         [](const fs::path &stamp) { return fs::create_directory(stamp); }},
        {"device", "a device",  // only root may make one
         [](const fs::path &stamp) {
             return ::mknod(stamp.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        const fs::path input = scratch / "input", stamp = scratch / "stamps" / "s";
        write_input(input);
        fs::create_directories(stamp.parent_path());
        if (!c.make(stamp)) continue;
        // symlink_status does not follow links, so a link replaced by a regular file would show in
        // the comparison at the end.
        const fs::file_status before = fs::symlink_status(stamp);
        // The watch is set after the case has made its file, so opens during the making are not
        // counted. It covers the parent directory, and events for the stamp arrive under its name,
        // "s".
        int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(::inotify_add_watch(watch, stamp.parent_path().c_str(), IN_OPEN), 0);

        // The time limit turns a hang on the FIFO into a failure: timeout ends with status 124,
        // not the 1 expected below.
        command_result refused = run_shell("timeout 20 " + quennate() + " --stamp " +
                                           shell_quoted(stamp.string()) + " " +
                                           shell_quoted(input.string()));
        std::vector<std::string> opened = names_opened(watch);
        ::close(watch);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_EQ(refused.err, "quennate: stamp file is " + std::string(c.kind) +
                                   ", not a regular file: " + stamp.string() + "\n");
        EXPECT_EQ(std::count(opened.begin(), opened.end(), "s"), 0) << "the stamp was opened";
        EXPECT_EQ(fs::symlink_status(stamp).type(), before.type());
    }
}

// A regular file far larger than the signature cannot hold it: it is read no
// further than that, and replaced. Memory is capped, so a read of it all
// would fail.
TEST(InputStamp, LargeStampFileIsReadOnlyAsFarAsItCouldMatch) {
    scratch_directory scratch;
    const fs::path input = scratch / "input", stamp = scratch / "s";
    write_input(input);
    write_file(stamp, "", read_write);
    // The shift gives 64 GiB, far above the memory cap set below.
    fs::resize_file(stamp, std::uintmax_t{64} << 30);  // sparse: nothing on disk
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer maps far more than any cap on the address space allows.
    const std::string capped =
        "ASAN_OPTIONS=\"$ASAN_OPTIONS:max_allocation_size_mb=512:allocator_may_return_null=1\" ";
#else
    // The limit is in units of 1024 bytes, so it comes to just under 2 GiB. It is set in the same
    // shell that starts the program, which inherits it.
    const std::string capped = "ulimit -v 2000000; ";
#endif
    command_result stamped = run_shell(capped + "timeout 60 " + quennate() + " --stamp " +
                                       shell_quoted(stamp.string()) + " " + shell_quoted(input.string()));
    // An oversized stamp is no error: the run succeeds and leaves the current signature in its
    // place.
    EXPECT_EQ(stamped.status, 0) << stamped.err;
    EXPECT_EQ(read_file(stamp), quennate::input_signature(input, {}));
}

TEST(InputStamp, ErrorsAsTheGeneratorGivesThem) {
    scratch_directory scratch;
    const fs::path missing = scratch / "missing";
    command_result failed = run_shell(quennate() + " --stamp " + shell_quoted((scratch / "s").string()) +
                                      " " + shell_quoted(missing.string()));
    EXPECT_EQ(failed.status, 1);
    // The whole message is compared, path included, and the check below makes sure that a failed
    // run leaves no stamp behind.
    EXPECT_EQ(failed.err, "quennate: cannot read input (stat): No such file or directory [" + missing.string() + "]\n");
    EXPECT_FALSE(fs::exists(scratch / "s"));

    // Here the input operand is left out altogether. That is a usage error with status 2, unlike
    // the 1 for an input that cannot be read, and only the start of the message is fixed.
    command_result usage = run_shell(quennate() + " --stamp " + shell_quoted((scratch / "s").string()));
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err.rfind("quennate: ", 0), 0u) << usage.err;
}

// A unit's files changed behind the build's back after the generator wrote
// them: the stamp gets a new time (its text stays), so the build generates
// the unit again; a generation, or a build where nothing changed, leaves
// the stamp as it was.
struct unit_tampering {
    const char *what;
    // Gets the output directory after a generation, so it can count on the unit's files being
    // there.
    std::function<void(const fs::path &outdir)> apply;
};

TEST(InputStamp, NewTimeWhenTheUnitsFilesChangedBehindItsBack) {
    const std::vector<unit_tampering> tamperings = {
        {"data file emptied", [](const fs::path &out) { write_file(out / "_input.bin", "", read_write); }},
        {"data file truncated", [](const fs::path &out) { fs::resize_file(out / "_input.bin", 3); }},
        {"data file overwritten, same size and time",
         [](const fs::path &out) {
             // Writes as many letters x as the file has bytes, so the size stays and the helper
             // puts the time back.
             rewrite_keeping_time(out / "_input.bin", std::string(fs::file_size(out / "_input.bin"), 'x'));
         }},
        {"data file a link to another file", [](const fs::path &out) {
             write_file(out / "other.bin", "other", read_write);
             fs::remove(out / "_input.bin");
             // The link is relative and so resolves within the output directory. The old file is
             // removed first because the name must be free, as in the hard link case.
             fs::create_symlink("other.bin", out / "_input.bin");
         }},
        {"data file a hard link to another file", [](const fs::path &out) {
             write_file(out / "other.bin", "other", read_write);
             fs::remove(out / "_input.bin");
             fs::create_hard_link(out / "other.bin", out / "_input.bin");
         }},
        {"data file only touched", [](const fs::path &out) {
             fs::last_write_time(out / "_input.bin", fs::file_time_type::clock::now());
         }},
        {"data source edited", [](const fs::path &out) {
             std::string text = read_file(out / "_input.data.cpp");
             // Swaps the last character but one for a space, which keeps the length; the helper
             // then restores the modification time.
             rewrite_keeping_time(out / "_input.data.cpp", text.replace(text.size() - 2, 1, " "));
         }},
        {"source edited", [](const fs::path &out) {
             std::ofstream(out / "_input.cpp", std::ios::app) << "// edited\n";
         }},
        {"header removed", [](const fs::path &out) { fs::remove(out / "_input.hpp"); }},
    };
    for (const unit_tampering &each : tamperings) {
        SCOPED_TRACE(each.what);
        scratch_directory scratch;
        const fs::path input = scratch / "input";
        const fs::path outdir = scratch / "out";
        const fs::path stamp = scratch / "stamps" / "_input.inputs";
        write_input(input);
        // OUTDIR is the operand that makes the command look at the unit's files besides the input.
        const std::string command = quennate() + " --stamp " + shell_quoted(stamp.string()) + " " +
                                    shell_quoted(input.string()) + " " + shell_quoted(outdir.string());
        // As a build runs them: the check, the generation, then the next check.
        ASSERT_EQ(run_shell(command).status, 0);
        const std::string stamped = read_file(stamp);
        ASSERT_EQ(generate_unit(input, outdir, "--raw").status, 0);
        const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
        // The unit's files are now a day newer than the stamp, and the next check must still leave
        // it alone. A rule that took files newer than the stamp for tampering would fail here.
        fs::last_write_time(stamp, long_ago);
        wait_for_next_time_tick(scratch / "probe");
        ASSERT_EQ(run_shell(command).status, 0);
        EXPECT_EQ(fs::last_write_time(stamp), long_ago) << "the generator's own writes counted";

        each.apply(outdir);
        command_result seen = run_shell(command);
        ASSERT_EQ(seen.status, 0) << seen.err;
        EXPECT_NE(fs::last_write_time(stamp), long_ago) << "the change went unseen";
        // The text describes the input, which has not changed, so the new time is the whole signal
        // to the build.
        EXPECT_EQ(read_file(stamp), stamped);

        // The generation it starts puts the unit back (or leaves a touched
        // file alone); after that the stamp stays put.
        ASSERT_EQ(generate_unit(input, outdir, "--raw").status, 0);
        // The time is taken as it is, not set back, so the wait below is what makes a rewrite show
        // as a different time.
        const auto after = fs::last_write_time(stamp);
        wait_for_next_time_tick(scratch / "probe");
        ASSERT_EQ(run_shell(command).status, 0);
        EXPECT_EQ(fs::last_write_time(stamp), after) << "seen again after the generation";
    }
}

// Without OUTDIR the stamp follows the input alone, as before.
TEST(InputStamp, WithoutOutdirTheUnitsFilesAreNotLookedAt) {
    scratch_directory scratch;
    const fs::path input = scratch / "input";
    const fs::path outdir = scratch / "out";
    const fs::path stamp = scratch / "_input.inputs";
    write_input(input);
    const std::string command =
        quennate() + " --stamp " + shell_quoted(stamp.string()) + " " + shell_quoted(input.string());
    ASSERT_EQ(generate_unit(input, outdir, "--raw").status, 0);
    ASSERT_EQ(run_shell(command).status, 0);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(stamp, long_ago);
    wait_for_next_time_tick(scratch / "probe");
    // The same emptying of the data file gives the stamp a new time in the test above, where
    // OUTDIR is passed. This command names no OUTDIR, so the stamp must keep its time.
    write_file(outdir / "_input.bin", "", read_write);
    ASSERT_EQ(run_shell(command).status, 0);
    EXPECT_EQ(fs::last_write_time(stamp), long_ago);
}

}  // namespace
