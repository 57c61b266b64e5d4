// Directories another user may change, and files the running user does not
// own: a root run must never change a file outside through a name someone
// links in and takes away again; another user's file with the right bytes is
// replaced like any other where the running user may replace it; and bits
// the system will not set are an error, never a file that looks done. The
// other user is uid 65534, so these cases need root and skip themselves
// otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "recreation_program.hpp"
#include "runtime.hpp"
#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr uid_t other_user = 65534;
constexpr const char *needs_root = "uid 65534 as the other user needs root";
const std::string as_other_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

std::string described(const command_result &result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out +
           "\nstderr:\n" + result.err;
}

struct stat status_of(const fs::path &path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Every name in a directory with its owner, bits, inode and bytes: equal
// before and after means nothing there was touched or replaced.
std::vector<std::string> state_of(const fs::path &dir) {
    std::vector<std::string> state;
    for (const auto &item : fs::directory_iterator(dir)) {
        struct stat info = status_of(item.path());
        state.push_back(item.path().filename().string() + " mode " + std::to_string(info.st_mode) +
                        " owner " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) +
                        " inode " + std::to_string(info.st_ino) + " bytes " + read_file(item.path()));
    }
    std::sort(state.begin(), state.end());
    return state;
}

void own(const fs::path &path, uid_t user, gid_t group) {
    ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path;
}

void set_mode(const fs::path &path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A scratch directory uid 65534 can pass through.
struct shared_ground {
    scratch_directory scratch;
    shared_ground() { set_mode(scratch.path, 0755); }
    fs::path operator/(const fs::path &relative) const { return scratch / relative; }
};

// A single-file unit that uid 65534 can run.
struct other_users_program {
    scratch_directory input;
    recreation_program program;
    other_users_program(const std::string &name, const std::string &bytes, mode_t mode)
        : program(make_input(name, bytes, mode), fs::path(name).stem().string(), true) {
        for (const fs::path &path : {program.build.path, program.executable}) set_mode(path, 0755);
    }
    fs::path make_input(const std::string &name, const std::string &bytes, mode_t mode) {
        write_file(input / name, bytes, fs::perms::owner_read | fs::perms::owner_write);
        set_mode(input / name, mode);
        return input / name;
    }
    command_result run_as_other_user(const fs::path &dir) const {
        return run_shell(as_other_user + "timeout 60 " + shell_quoted(program.executable.string()) +
                         " " + shell_quoted(dir.string()) + " catch");
    }
};

// Links outside into name's place (a second name renamed over whatever
// stands there) and takes the name away again, as uid 65534, until killed.
[[noreturn]] void link_and_unlink_forever(const fs::path &outside, const fs::path &name) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other_user, other_user, other_user) != 0 ||
        ::setresuid(other_user, other_user, other_user) != 0)
        ::_exit(1);
    const std::string spare = name.string() + ".spare";
    for (;;) {
        ::link(outside.c_str(), spare.c_str());
        ::rename(spare.c_str(), name.c_str());
        ::unlink(name.c_str());
    }
}

struct child_process {
    pid_t pid;
    ~child_process() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// A run as root that finds the right bytes with other bits opens the file,
// counts its names and changes its bits. Another user who may write in the
// directory links a file of theirs into the entry's place and takes the name
// away again, over and over: should the count fall between the two, a chmod
// on the opened file would change that outside file. Thousands of runs,
// bounded in time; the outside file keeps its bits.
TEST(SharedDirectories, ALinkedAndUnlinkedOutsideFileKeepsItsBits) {
    if (::geteuid() != 0) GTEST_SKIP() << needs_root;
    const std::string bytes = "the embedded bytes\n";
    const struct {
        const char *what;
        uid_t owner;
        mode_t mode;
    } directories[] = {
        {"a directory of the other user's", other_user, 0755},
        {"root's directory everyone may write in", 0, 0777},
    };
    for (const auto &d : directories) {
        SCOPED_TRACE(d.what);
        shared_ground ground;
        fs::path dir = ground / "dir", outside = ground / "outside" / "theirs.txt";
        fs::create_directories(dir);
        own(dir, d.owner, d.owner);
        set_mode(dir, d.mode);
        write_file(outside, bytes, fs::perms::owner_read | fs::perms::owner_write);
        own(outside.parent_path(), other_user, other_user);
        own(outside, other_user, other_user);
        set_mode(outside, 0644);
        const fs::path target = dir / "embedded.txt";

        child_process linker{::fork()};
        ASSERT_GE(linker.pid, 0);
        if (linker.pid == 0) link_and_unlink_forever(outside, target);
        int runs = 0, errors = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::string output = runtime_test::printed_by([&] {
            for (; runs < 5000 && std::chrono::steady_clock::now() < deadline; ++runs) {
                try {
                    quennate_runtime::_recreate_file_(
                        target, 0, fs::perms::owner_read | fs::perms::owner_write,
                        reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
                } catch (const fs::filesystem_error &error) {
                    if (++errors == 1) ADD_FAILURE() << error.what();
                }
            }
        });
        ::kill(linker.pid, SIGKILL);
        ::waitpid(linker.pid, nullptr, 0);
        linker.pid = 0;
        struct stat theirs = status_of(outside);
        EXPECT_EQ(theirs.st_mode & 07777, 0644u) << "the outside file was chmod'ed";
        EXPECT_EQ(theirs.st_uid, other_user);
        EXPECT_EQ(read_file(outside), bytes);
        EXPECT_EQ(errors, 0);
        EXPECT_GE(runs, 1000);
        std::size_t repairs = 0;
        for (std::size_t at = 0; (at = output.find("permissions changed", at)) != std::string::npos; ++at)
            ++repairs;
        EXPECT_GT(repairs, 0u) << "the race never put the outside file in the entry's place";
        std::printf("%d runs, %zu of them repairs of bits\n", runs, repairs);
    }
}

// Where another user may change the directory's names, a root run writes the
// file anew even when only its bits differ; in root's own directory it
// changes them on the file.
TEST(SharedDirectories, BitsAreRepairedInPlaceOnlyInADirectoryNoOneElseMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << needs_root;
    const struct {
        const char *what;
        uid_t owner;
        mode_t mode;
        bool in_place;
    } directories[] = {
        {"root's own directory", 0, 0755, true},
        {"a directory of the other user's", other_user, 0755, false},
        {"root's directory the other user's group may write in", 0, 0775, false},
        {"root's sticky directory everyone may write in", 0, 01777, false},
    };
    const std::string bytes = "embedded\n";
    for (const auto &d : directories) {
        SCOPED_TRACE(d.what);
        shared_ground ground;
        fs::path dir = ground / "dir", target = dir / "embedded.txt";
        write_file(target, bytes, fs::perms::owner_read | fs::perms::owner_write);
        set_mode(target, 0644);
        own(dir, d.owner, d.owner == 0 ? other_user : d.owner);
        set_mode(dir, d.mode);
        ino_t before = status_of(target).st_ino;
        std::string output = runtime_test::printed_by([&] {
            EXPECT_TRUE(quennate_runtime::_recreate_file_(
                target, 0, fs::perms::owner_read | fs::perms::owner_write,
                reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
        });
        EXPECT_EQ(output, "[quennate] \"embedded.txt\": updated (permissions changed)\n");
        EXPECT_EQ(status_of(target).st_mode & 07777, 0600u);
        EXPECT_EQ(status_of(target).st_ino == before, d.in_place);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
}

// Another user's file with the right bytes and other bits, run as uid 65534,
// who may not chmod it: where it may replace the file, it does, as it would
// one with other bytes; where it may not (a sticky directory), that is the
// error, and the file stays.
TEST(SharedDirectories, AnotherUsersFileIsReplacedWhereTheRunningUserMayReplaceIt) {
    if (::geteuid() != 0) GTEST_SKIP() << needs_root;
    const std::string bytes = "embedded a\n";
    const other_users_program unit("a.txt", bytes, 0644);
    const struct {
        const char *what;
        uid_t owner;
        mode_t mode;
        bool replaced;
    } directories[] = {
        {"the running user's own directory", other_user, 0755, true},
        {"root's directory everyone may write in", 0, 0777, true},
        {"root's sticky directory everyone may write in", 0, 01777, false},
    };
    for (const auto &d : directories) {
        SCOPED_TRACE(d.what);
        shared_ground ground;
        fs::path dir = ground / "dir", target = dir / "a.txt";
        write_file(target, bytes, fs::perms::owner_read | fs::perms::owner_write);
        set_mode(target, 0604);  // readable, to be compared
        own(dir, d.owner, d.owner);
        set_mode(dir, d.mode);
        std::vector<std::string> before = state_of(dir);

        command_result result = unit.run_as_other_user(dir);
        if (d.replaced) {
            EXPECT_EQ(result.status, 0) << described(result);
            EXPECT_EQ(result.out, "[quennate] \"a.txt\": updated (permissions changed)\n");
            struct stat now = status_of(target);
            EXPECT_EQ(now.st_uid, other_user);
            EXPECT_EQ(now.st_mode & 07777, 0644u);
            EXPECT_EQ(read_file(target), bytes);
            EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
            command_result again = unit.run_as_other_user(dir);
            EXPECT_EQ(again.out, "") << described(again);
        } else {
            EXPECT_EQ(result.status, 3) << described(result);
            EXPECT_EQ(result.err.rfind("caught [" + target.string() + "]", 0), 0u) << described(result);
            EXPECT_NE(result.err.find("cannot put the new file in place: renameat failed: Operation not permitted"),
                      std::string::npos)
                << described(result);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(state_of(dir), before);
        }
    }
}

// uid 65534, in none of root's groups, in a set-group-ID directory whose
// files get root's group: the kernel drops a set-group-ID bit it asks for
// without an error. That is an error naming the file, raised before the file
// is put in place, and the old file stays; root, who may set the bit, gets
// it.
TEST(SharedDirectories, BitsTheSystemWillNotSetAreAnErrorAndTheOldFileStays) {
    if (::geteuid() != 0) GTEST_SKIP() << needs_root;
    const std::string bytes = "#!/bin/sh\necho tool\n";
    const other_users_program unit("tool", bytes, 02755);
    const struct {
        const char *what;
        std::function<void(const fs::path &target)> arrange;
    } cases[] = {
        {"missing", [](const fs::path &) {}},
        {"other bytes",
         [](const fs::path &target) {
             write_file(target, "old tool\n", fs::perms::owner_all);
             own(target, other_user, 0);
         }},
        {"the right bytes, without the bit, the running user's",
         [&](const fs::path &target) {
             write_file(target, bytes, fs::perms::owner_all);
             own(target, other_user, 0);
             set_mode(target, 0755);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        shared_ground ground;
        fs::path dir = ground / "dir", target = dir / "tool";
        fs::create_directories(dir);
        c.arrange(target);
        own(dir, other_user, 0);
        set_mode(dir, 02755);
        std::vector<std::string> before = state_of(dir);

        command_result result = unit.run_as_other_user(dir);
        EXPECT_EQ(result.status, 3) << described(result);
        EXPECT_EQ(result.err.rfind("caught [" + target.string() + "]", 0), 0u) << described(result);
        EXPECT_NE(result.err.find("cannot set permission bits 2755: the system set 0755"),
                  std::string::npos)
            << described(result);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(state_of(dir), before) << "the old file is gone, changed, or a temporary is left";

        command_result as_root = unit.program.run(dir, true);
        EXPECT_EQ(as_root.status, 0) << described(as_root);
        EXPECT_EQ(status_of(target).st_mode & 07777, 02755u);
        EXPECT_EQ(read_file(target), bytes);
    }
}

}  // namespace
