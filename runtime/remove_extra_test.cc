// remove_extra's walk: trees deeper than the descriptors a process may open,
// a directory moved out of dir while the walk is in it, and mount points,
// which nothing on or below is ever removed from.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime.hpp"
#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::read_file;
using test_support::run_shell;
using test_support::scratch_directory;
using test_support::shell_quoted;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// a.txt, sub/b.bin, then the recorded empty directory deep/empty.
const test_table tree_entries{
    {"a.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
    {"sub/b.bin", "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
    {"deep/empty", nullptr, 0, 0, 0, 0},
};

// A walk with remove_extra; the paths it removed (or would), in order.
std::vector<std::string> removed_by(const fs::path &dir, walk_mode mode) {
    walk_options how;
    how.remove_extra = true;
    how.print = false;
    std::string noted;
    how.changes = &noted;
    walk_with_options(dir.string(), tree_entries, mode, how, false);
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < noted.size(); at += paths.back().size() + 2) {
        EXPECT_EQ(noted[at], static_cast<char>(change_kind::removed));
        paths.push_back(noted.c_str() + at + 1);
    }
    return paths;
}

// The same, as text: the removals, or the error raised.
std::string outcome_of(const fs::path &dir, walk_mode mode) {
    try {
        std::string text = "removed";
        for (const std::string &path : removed_by(dir, mode)) text += " " + path;
        return text;
    } catch (const fs::filesystem_error &error) {
        return error.what();
    }
}

// levels directories "d", one in the other, made in at (which exists), and
// a file in the deepest: made relative to descriptors, since the path
// outgrows what one system call takes.
void make_chain(const fs::path &at, int levels) {
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << at;
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << std::strerror(errno);
        int inside = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = inside;
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(file, 0) << std::strerror(errno);
    if (file >= 0) ::close(file);
    ::close(fd);
}

// What a failed walk leaves of a chain too deep for the test's own tools.
void remove_deep(const fs::path &path) {
    if (fs::exists(fs::symlink_status(path))) run_shell("rm -rf " + shell_quoted(path.string()));
}

}  // namespace

// The walk keeps one directory below dir open however deep it goes: chains
// far deeper than the descriptor limit go, verified and removed, and depths
// that once ran the stack out do not crash the program.
TEST(RemoveExtraDepth, ExtraChainsFarDeeperThanTheDescriptorLimitAreRemoved) {
    const int few = highest_open_descriptor() + 1 + 12;  // what the entries' walk may hold, and no more
    const struct {
        int levels;
        int descriptors;
    } cases[] = {{100, few}, {5000, 64}, {30000, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + " levels under ulimit -n " + std::to_string(c.descriptors));
        scratch_directory scratch;
        const fs::path dir = scratch / "dir";
        printed_by([&] { recreate(dir.string(), tree_entries); });
        fs::create_directory(dir / "extra");
        make_chain(dir / "extra", c.levels);
        make_chain(dir / "sub", 3);  // an extra chain beside an entry too
        std::string verified, recreated, again;
        {
            descriptor_limit lowered(static_cast<rlim_t>(c.descriptors));
            verified = outcome_of(dir, walk_mode::verify);
            recreated = outcome_of(dir, walk_mode::recreate);
            again = outcome_of(dir, walk_mode::verify);
        }
        EXPECT_EQ(verified, "removed extra sub/d");
        EXPECT_EQ(recreated, "removed extra sub/d");
        EXPECT_EQ(again, "removed");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "extra")));
        EXPECT_EQ(read_file(dir / "sub" / "b.bin"), test_support::fixture_bytes("test2.bin"));
        remove_deep(dir / "extra");
    }
}

// Going back up, the walk opens ".." and checks it is the directory it came
// down from. A user who can write in dir moves a directory the walk is in
// out of dir, beside a file named like one the walk still has to remove in
// the directory above: the run may fail, the outside file stays.
TEST(RemoveExtraDepth, ADirectoryMovedOutOfDirMidWalkTakesNoRemovalOutside) {
    int failed = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        scratch_directory scratch;
        const fs::path dir = scratch / "dir", outside = scratch / "outside";
        printed_by([&] { recreate(dir.string(), tree_entries); });
        fs::create_directories(dir / "extra" / "a" / "b");
        for (int i = 0; i < 40; ++i) {
            fs::path level = dir / "extra" / "a" / "b" / ("level" + std::to_string(i));
            fs::create_directories(level / "x" / "y");
            write_file(level / "x" / "y" / "file", "f", rw_owner);
        }
        write_file(dir / "extra" / "a" / "z.txt", "inside", rw_owner);
        write_file(outside / "z.txt", "outside, must stay", rw_owner);
        std::atomic<bool> started{false};
        std::thread mover([&] {
            while (!started) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (trial % 20)));
            ::rename((dir / "extra" / "a" / "b").c_str(), (outside / "b").c_str());
        });
        started = true;
        std::string outcome = outcome_of(dir, walk_mode::recreate);
        mover.join();
        if (outcome.rfind("removed", 0) != 0) {
            ++failed;
            EXPECT_NE(outcome.find("cannot go back up to the directory: it was moved meanwhile"), std::string::npos)
                << outcome;
        }
        EXPECT_EQ(read_file(outside / "z.txt"), "outside, must stay");
    }
    // How often the move fell inside the walk depends on the machine.
    RecordProperty("runs_failed_by_the_move", failed);
}

namespace {

// Runs body in a child process with a mount namespace of its own, its mounts
// private, so that what the body mounts vanishes with the child and is never
// seen outside; what the body returns comes back. "skip: why" where the
// namespace cannot be made.
template <class Body>
std::string in_own_mount_namespace(Body body) {
    int ends[2];
    if (::pipe(ends) != 0) return std::string("skip: no pipe: ") + std::strerror(errno);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        std::string told;
        if (::unshare(CLONE_NEWNS) != 0)
            told = std::string("skip: cannot make a mount namespace: ") + std::strerror(errno);
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            told = std::string("skip: cannot make the mounts private: ") + std::strerror(errno);
        else {
            try {
                told = body();
            } catch (const std::exception &error) {
                told = std::string("exception: ") + error.what();
            }
        }
        bool written = write_all(ends[1], reinterpret_cast<const unsigned char *>(told.data()), told.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(ends[1]);
    std::string told;
    char piece[4096];
    for (ssize_t got; (got = ::read(ends[0], piece, sizeof piece)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        told.append(piece, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        told += "\nthe child failed";
    return told;
}

// The names in a directory, sorted, one string.
std::string names_in(const fs::path &directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &item : fs::directory_iterator(directory, error)) names.push_back(item.path().filename().string());
    if (error) return error.message();
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

}  // namespace

// A mount anywhere in an extra directory, or on a directory the entries lead
// through, refuses the removal before anything on it, or in the extra
// directory, is removed; verification raises the same. A bind mount of dir's
// own filesystem counts as any other mount: it has dir's device number, so
// only the mount's identity tells it.
TEST(RemoveExtraMounts, NothingOnOrBelowAMountPointIsRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root (the suite runs as root in CI)";
    const struct {
        const char *what;
        bool bind;         // else a tmpfs
        const char *at;    // below dir
        const char *kept;  // below dir, what must stay besides the mount's content
    } cases[] = {
        {"bind mount on an extra directory", true, "extra", "extra"},
        {"bind mount deep in an extra directory", true, "extra/inner", "extra"},
        {"bind mount on a directory the entries lead through", true, "sub", "sub"},
        {"tmpfs on an extra directory", false, "extra", "extra"},
        {"tmpfs deep in an extra directory", false, "extra/inner", "extra"},
        {"tmpfs on a directory the entries lead through", false, "sub", "sub"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
#ifndef QUENNATE_RUNTIME_LINUX_EXTRAS
        // Without a mount id, the device number alone cannot tell a bind
        // mount of dir's own filesystem: the stated limit of such systems.
        if (c.bind) continue;
#endif
        scratch_directory scratch;
        const fs::path dir = scratch / "dir", outside = scratch / "outside", at = dir / c.at;
        printed_by([&] { recreate(dir.string(), tree_entries); });
        // In the extra directory, a file before the mount point and one after.
        write_file(dir / "extra" / "a first.txt", "a", rw_owner);
        write_file(dir / "extra" / "z last.txt", "z", rw_owner);
        fs::create_directories(at);
        // What is mounted holds the entry's file too: the entries' walk,
        // which goes through mounts, then leaves it alone.
        const std::string b_bytes = test_support::fixture_bytes("test2.bin");
        const fs::perms b_bits = static_cast<fs::perms>(0700);
        write_file(outside / "b.bin", b_bytes, b_bits);
        write_file(outside / "decoy.bin", "decoy", rw_owner);
        write_file(outside / "deeper" / "file.txt", "deeper", rw_owner);
        const std::string kept_before = names_in(dir / c.kept);
        std::string told = in_own_mount_namespace([&] {
            int mounted = c.bind ? ::mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr)
                                 : ::mount("quennate-test", at.c_str(), "tmpfs", 0, "size=1m");
            if (mounted != 0) return std::string("skip: cannot mount: ") + std::strerror(errno);
            if (!c.bind) {
                write_file(at / "b.bin", b_bytes, b_bits);
                write_file(at / "decoy.bin", "decoy", rw_owner);
            }
            const std::string mount_before = names_in(at);
            std::string text = "verify: " + outcome_of(dir, walk_mode::verify) + "\n";
            text += "recreate: " + outcome_of(dir, walk_mode::recreate) + "\n";
            text += std::string("mount ") + (names_in(at) == mount_before ? "intact" : "changed: " + names_in(at)) + "\n";
            text += "decoy: " + read_file(at / "decoy.bin") + "\n";
            return text;
        });
        if (told.rfind("skip: ", 0) == 0) GTEST_SKIP() << told.substr(6);
        const std::string refused =
            "filesystem error: cannot remove: something is mounted there: Device or resource busy [" +
            at.string() + "]";
        EXPECT_EQ(told, "verify: " + refused + "\nrecreate: " + refused + "\nmount intact\ndecoy: decoy\n");
        EXPECT_EQ(names_in(dir / c.kept), kept_before) << "something beside the mount point was removed";
        EXPECT_EQ(names_in(outside), "b.bin decoy.bin deeper");
        EXPECT_EQ(read_file(outside / "deeper" / "file.txt"), "deeper");
    }
}

// Kernels before statx had the mount id tell it in /proc/self/fdinfo: both
// give one id, for directories on one mount and on others.
TEST(MountIdentity, FdinfoTellsTheMountStatxTells) {
    scratch_directory scratch;
    int compared = 0;
    for (const fs::path &path : {fs::path("/"), fs::path("/proc"), fs::path("/dev"), scratch.path}) {
        SCOPED_TRACE(path.string());
        descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.is_open()) continue;
        directory_identity from_statx{}, from_fdinfo{};
        ASSERT_EQ(read_mount_with_statx(fd.get(), from_statx), 0);
        ASSERT_EQ(read_mount_from_fdinfo(fd.get(), from_fdinfo), 0);
        if (!from_statx.mount_known || !from_fdinfo.mount_known) continue;
        EXPECT_EQ(from_fdinfo.mount, from_statx.mount);
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "neither statx nor /proc tells a mount id here";
}

// A mount the entries lead through is no error in itself: with nothing
// extra on it, the walk goes through it and removes what is extra beside it.
TEST(RemoveExtraMounts, AMountTheEntriesLeadThroughWithNothingExtraOnItIsNoError) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root (the suite runs as root in CI)";
    scratch_directory scratch;
    const fs::path dir = scratch / "dir";
    printed_by([&] { recreate(dir.string(), tree_entries); });
    write_file(dir / "extra.txt", "extra", rw_owner);
    std::string told = in_own_mount_namespace([&] {
        if (::mount("quennate-test", (dir / "sub").c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("skip: cannot mount: ") + std::strerror(errno);
        write_file(dir / "sub" / "b.bin", test_support::fixture_bytes("test2.bin"), static_cast<fs::perms>(0700));
        std::string text = "verify: " + outcome_of(dir, walk_mode::verify) + "\n";
        text += "recreate: " + outcome_of(dir, walk_mode::recreate) + "\n";
        return text + "on the mount: " + names_in(dir / "sub") + "\n";
    });
    if (told.rfind("skip: ", 0) == 0) GTEST_SKIP() << told.substr(6);
    EXPECT_EQ(told, "verify: removed extra.txt\nrecreate: removed extra.txt\non the mount: b.bin\n");
    EXPECT_FALSE(fs::exists(dir / "extra.txt"));
}
