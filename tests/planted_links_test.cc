// Symbolic links planted below the directory a unit writes to, by a user who
// may write there: a privileged run must replace them, never write, create
// or chmod anything through them. The links are planted by uid 65534 while
// the tests run as root, so those cases need root and skip themselves
// otherwise; the race case runs as anyone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "recreation_program.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms rw_r_r = rw_owner | fs::perms::group_read | fs::perms::others_read;
constexpr const char *needs_root = "planting links as uid 65534 needs root";
const std::string other_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

std::string described(const command_result &result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out +
           "\nstderr:\n" + result.err;
}

// Runs command as uid 65534; fails the test when it fails.
void as_other_user(const std::string &command) {
    command_result result = run_shell(other_user + "sh -c " + shell_quoted(command));
    ASSERT_EQ(result.status, 0) << command << "\n" << described(result);
}

// Every object below root as lstat sees it, links not followed: name, type,
// permission bits, owner, link target or bytes. Equal before and after means
// nothing was written, created, removed or chmod'ed there.
std::vector<std::string> state_below(const fs::path &root) {
    std::vector<std::string> state;
    for (const fs::directory_entry &item : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        EXPECT_EQ(::lstat(item.path().c_str(), &info), 0) << item.path();
        std::string line = item.path().lexically_relative(root).string() + " mode " +
                           std::to_string(info.st_mode) + " owner " + std::to_string(info.st_uid);
        if (S_ISLNK(info.st_mode)) line += " -> " + fs::read_symlink(item.path()).string();
        if (S_ISREG(info.st_mode)) line += " bytes " + read_file(item.path());
        state.push_back(line);
    }
    std::sort(state.begin(), state.end());
    return state;
}

bool is_plain_file(const fs::path &path) { return fs::is_regular_file(fs::symlink_status(path)); }

// a.txt and sub/b.txt, compiled once into a tree unit; one.txt into a
// single-file unit. right.txt in the victims' folder has a.txt's bytes.
const std::string a_bytes = "embedded a\n", b_bytes = "embedded b\n";

struct planted_units {
    scratch_directory input;
    recreation_program tree;
    recreation_program single;
    planted_units()
        : tree(make_tree(), "tree", false), single(make_single(), "one", true) {
        // uid 65534 runs these programs in the unprivileged case.
        for (const fs::path &build : {tree.build.path, single.build.path})
            fs::permissions(build, fs::perms::owner_all | fs::perms::group_exec |
                                       fs::perms::others_exec | fs::perms::group_read |
                                       fs::perms::others_read);
    }
    fs::path make_tree() {
        write_file(input / "tree" / "a.txt", a_bytes, rw_r_r);
        write_file(input / "tree" / "sub" / "b.txt", b_bytes, rw_owner | fs::perms::group_read);
        return input / "tree";
    }
    fs::path make_single() {
        write_file(input / "one.txt", a_bytes, rw_r_r);
        return input / "one.txt";
    }
};

const planted_units &the_units() {
    static const planted_units units;
    return units;
}

// A scratch directory uid 65534 can pass through, with the files a planted
// link may point to (root's, mode 0600) and two places to plant links in: a
// sticky world-writable directory of root's, and a directory 65534 owns.
struct planting_ground {
    scratch_directory scratch;
    fs::path victims = scratch / "victims";
    fs::path sticky = scratch / "sticky";
    fs::path own = scratch / "own";
    planting_ground() {
        fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_exec |
                                          fs::perms::others_exec);
        write_file(victims / "secret.txt", "secret", rw_owner);
        write_file(victims / "right.txt", a_bytes, rw_owner);
        write_file(victims / "dir" / "inside.txt", "inside", rw_owner);
        fs::create_directories(sticky);
        fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(own);
        EXPECT_EQ(::chown(own.c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
};

struct planted_case {
    const char *what;
    const char *link;     // where the link goes, relative to the directory
    std::string target;   // what it points to; "@" stands for the victims' folder
    std::string output;   // of the tree unit's run
};

const std::string file_replaced =
    "[quennate] \"a.txt\": updated (hash changed)\n[quennate] \"b.txt\": created\n";
const std::string parent_replaced =
    "[quennate] \"a.txt\": created\n[quennate] \"b.txt\": created\n";

TEST(PlantedLinks, AreReplacedAndWhatTheyPointToIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << needs_root;
    const planted_case cases[] = {
        {"link to a file, absolute", "a.txt", "@/secret.txt", file_replaced},
        {"link to a file, relative", "a.txt", "../victims/secret.txt", file_replaced},
        {"link to a directory where a file goes", "a.txt", "@/dir", file_replaced},
        {"dangling link where a file goes", "a.txt", "@/dir/planted.txt", file_replaced},
        {"link to a directory where a parent goes", "sub", "@/dir", parent_replaced},
        {"dangling link where a parent goes", "sub", "@/dir/planted", parent_replaced},
        {"link to a file with the right bytes and other bits", "a.txt", "@/right.txt",
         file_replaced},
    };
    const planted_units &units = the_units();
    for (const planted_case &c : cases) {
        for (bool in_sticky : {true, false}) {
            SCOPED_TRACE(std::string(c.what) +
                         (in_sticky ? ", sticky directory" : ", own directory"));
            planting_ground ground;
            fs::path dir = in_sticky ? ground.sticky : ground.own;
            std::string target = c.target;
            if (target[0] == '@') target = ground.victims.string() + target.substr(1);
            as_other_user("ln -s " + shell_quoted(target) + " " +
                          shell_quoted((dir / c.link).string()));
            std::vector<std::string> before = state_below(ground.victims);

            command_result result = units.tree.run(dir);
            EXPECT_EQ(result.status, 0) << described(result);
            EXPECT_EQ(result.out, c.output);
            EXPECT_EQ(state_below(ground.victims), before);
            EXPECT_TRUE(is_plain_file(dir / "a.txt"));
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "sub")));
            EXPECT_EQ(tree_image(dir), tree_image(units.input / "tree"));
        }
    }
}

TEST(PlantedLinks, AtASingleFileUnitsTarget) {
    if (::geteuid() != 0) GTEST_SKIP() << needs_root;
    const planted_units &units = the_units();
    for (bool in_sticky : {true, false}) {
        SCOPED_TRACE(in_sticky ? "sticky directory" : "own directory");
        planting_ground ground;
        fs::path dir = in_sticky ? ground.sticky : ground.own;
        as_other_user("ln -s " + shell_quoted((ground.victims / "secret.txt").string()) + " " +
                      shell_quoted((dir / "one.txt").string()));
        std::vector<std::string> before = state_below(ground.victims);

        command_result result = units.single.run(dir);
        EXPECT_EQ(result.status, 0) << described(result);
        EXPECT_EQ(result.out, "[quennate] \"one.txt\": updated (hash changed)\n");
        EXPECT_EQ(state_below(ground.victims), before);
        EXPECT_TRUE(is_plain_file(dir / "one.txt"));
        EXPECT_EQ(read_file(dir / "one.txt"), a_bytes);
        EXPECT_EQ(permissions_of(dir / "one.txt"), rw_r_r);
    }
}

// Run as uid 65534, facing root's link in root's sticky directory: it may not
// remove that link, so it is an error naming it, never a write through it.
TEST(PlantedLinks, AnotherUsersLinkThatCannotBeRemovedIsAnError) {
    if (::geteuid() != 0) GTEST_SKIP() << needs_root;
    const planted_units &units = the_units();
    planting_ground ground;
    fs::path link = ground.sticky / "a.txt";
    fs::permissions(ground.victims / "secret.txt", fs::perms::all);  // even a writable one
    fs::create_symlink(ground.victims / "secret.txt", link);
    std::vector<std::string> victims = state_below(ground.victims);
    std::vector<std::string> sticky = state_below(ground.sticky);

    command_result result =
        run_shell(other_user + shell_quoted(units.tree.executable.string()) + " " +
                  shell_quoted(ground.sticky.string()) + " catch");
    EXPECT_EQ(result.status, 3) << described(result);
    EXPECT_EQ(result.err.rfind("caught [" + link.string() + "]", 0), 0u) << described(result);
    EXPECT_NE(result.err.find("symbolic link"), std::string::npos) << described(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(state_below(ground.victims), victims);
    EXPECT_EQ(state_below(ground.sticky), sticky);
}

// Exchanges sub and spare below dir (one a directory, one a link to outside)
// until killed, planting a fresh link whenever recreation has replaced it;
// counts the exchanges that took place.
[[noreturn]] void swap_forever(const fs::path &dir, const fs::path &outside,
                               std::atomic<long> *exchanges) {
    std::string sub = (dir / "sub").string(), spare = (dir / "spare").string();
    std::string trash = (dir / "trash").string() + "/";
    for (long round = 0;; ++round) {
        struct stat info {};
        bool sub_link = ::lstat(sub.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        bool spare_link = ::lstat(spare.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        if (!sub_link && !spare_link) {
            ::rename(spare.c_str(), (trash + std::to_string(round)).c_str());
            ::symlink(outside.c_str(), spare.c_str());
        }
        if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0)
            exchanges->fetch_add(1);
    }
}

// Removes dir/parts... when no link is on the way there (the swapper may
// have put one): the test itself must not reach outside either.
void remove_without_following(const fs::path &dir, const std::vector<std::string> &parts) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (std::size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
        int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return;
    ::unlinkat(fd, parts.back().c_str(), 0);
    ::close(fd);
}

// Kills the swapper however the test ends.
struct child_process {
    pid_t pid;
    ~child_process() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// f<i>.txt, built step by step: g++ 12 warns wrongly on "f" + ...
std::string numbered(int i) {
    std::string name = "f";
    name += std::to_string(i);
    name += ".txt";
    return name;
}

// Twenty files in sub and in sub/deeper to embed, and files of the same
// names outside, which a write through a link would change.
void write_race_files(const fs::path &input, const fs::path &outside) {
    for (int i = 0; i < 20; ++i) {
        std::string name = numbered(i);
        write_file(input / "sub" / name, "embedded " + name, rw_r_r);
        write_file(input / "sub" / "deeper" / name, "deeper " + name, rw_r_r);
        write_file(outside / name, "outside", rw_owner);
        write_file(outside / "deeper" / name, "outside", rw_owner);
    }
}

TEST(PlantedLinksRace, SwappingADirectoryAndALinkNeverLandsOutside) {
    scratch_directory scratch;
    fs::path input = scratch / "input", dir = scratch / "dir", outside = scratch / "outside";
    write_race_files(input, outside);
    recreation_program program(input, "input", false);
    ASSERT_EQ(program.run(dir).status, 0);
    fs::create_directories(dir / "trash");
    fs::create_directory_symlink(outside, dir / "spare");
    std::vector<std::string> before = state_below(outside);

    void *shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<long> *exchanges = new (shared) std::atomic<long>(0);
    child_process swapper{::fork()};
    ASSERT_GE(swapper.pid, 0);
    if (swapper.pid == 0) swap_forever(dir, outside, exchanges);
    int finished = 0;
    for (int run = 0; run < 150; ++run) {
        // Remove a file now and then, so that runs write as well as compare.
        remove_without_following(dir, {"sub", numbered(run % 20)});
        remove_without_following(dir, {"sub", "deeper", numbered(run % 20)});
        command_result result = program.run(dir, true);
        // A run may fail on a swap; it must never have written outside.
        ASSERT_TRUE(result.status == 0 || result.status == 3) << described(result);
        finished += result.status == 0;
        ASSERT_EQ(state_below(outside), before) << "after run " << run;
    }
    ::kill(swapper.pid, SIGKILL);
    ::waitpid(swapper.pid, nullptr, 0);
    swapper.pid = 0;
    EXPECT_GT(exchanges->load(), 0) << "the swapper never swapped";
    ::munmap(shared, sizeof(std::atomic<long>));
    EXPECT_EQ(state_below(outside), before);
    std::printf("%d of 150 runs finished while the swapper ran\n", finished);
}

}  // namespace
