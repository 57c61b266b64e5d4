// Faults and hostile input, end to end: units compiled into programs that are
// killed, refused or pointed at the wrong kind of file, and a generator given
// missing, unreadable and special inputs. Nothing may be lost or half-written
// and no failure may pass for success.
//
// Root passes every permission check, so the cases that need a refusal skip
// themselves as root; run_unprivileged.sh runs this program again as an
// unprivileged user, where they run for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "late_failing_mount.hpp"
#include "recreation_program.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms rw_r_r = rw_owner | fs::perms::group_read | fs::perms::others_read;
constexpr const char *needs_unprivileged =
    "root passes permission checks; the faults_unprivileged_* tests run this as uid 65534";

std::string described(const command_result &result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out +
           "\nstderr:\n" + result.err;
}

// A path as filesystem_error's message shows it.
std::string bracketed(const fs::path &path) {
    std::string text = "[";  // built step by step: g++ 12 warns wrongly on "[" + ...
    text += path.string();
    text += ']';
    return text;
}

// Temporary files the runtime or the generator may have left below root.
std::vector<std::string> leftover_temporaries(const fs::path &root) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        bool runtime_temporary = name.rfind(".quennate-", 0) == 0;
        bool generator_temporary = name[0] == '.' && (name.find(".hpp.") != std::string::npos ||
                                                      name.find(".cpp.") != std::string::npos);
        if (runtime_temporary || generator_temporary)
            found.push_back(it->path().string());
    }
    return found;
}

// Bytes as a failure message can show them.
std::string summary(const std::string &bytes) {
    return std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(bytes));
}

// Everything below root, files, directories, links and special files alike,
// with the bytes of the regular ones: "nothing new, nothing changed" is
// equality of two of these.
std::vector<std::string> everything_below(const fs::path &root) {
    std::vector<std::string> listing;
    if (!fs::exists(fs::symlink_status(root))) return listing;
    if (fs::is_symlink(fs::symlink_status(root))) return {"link to " + fs::read_symlink(root).string()};
    if (!fs::is_directory(fs::symlink_status(root))) return {"file " + summary(read_file(root))};
    for (const fs::directory_entry &item : fs::recursive_directory_iterator(root)) {
        std::string line = item.path().lexically_relative(root).generic_string() + " type " +
                           std::to_string(static_cast<int>(item.symlink_status().type()));
        if (item.is_regular_file() && !item.is_symlink())
            line += " " + summary(read_file(item.path()));
        listing.push_back(line);
    }
    std::sort(listing.begin(), listing.end());
    return listing;
}

// ---------------------------------------------------------------------------
// Recreation: the unit runtime in a real program.

// Makes a Unix domain socket at path.
void bind_socket(const fs::path &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string where = path.string();
    ASSERT_LT(where.size(), sizeof address.sun_path);
    where.copy(address.sun_path, where.size());
    int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    int error = errno;
    ::close(fd);
    ASSERT_EQ(bound, 0) << std::strerror(error);
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(dir)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// top.txt, then sub/nested.txt (read-only, 64 KiB) in entry order.
struct small_tree {
    std::string top = "top\n";
    std::string nested = random_bytes(64 << 10, 4);
    scratch_directory input;
    recreation_program program;

    small_tree() : program(make_input(), "tree", false) {}

    fs::path make_input() {
        write_file(input / "tree" / "top.txt", top, rw_r_r);
        write_file(input / "tree" / "sub" / "nested.txt", nested, fs::perms::owner_read);
        return input / "tree";
    }
};

// Compiled once per test program run, shared by the cases that use it.
const small_tree &the_small_tree() {
    static const small_tree tree;
    return tree;
}

TEST(RecreationRestores, ReadOnlyAndLinkedTargets) {
    const small_tree &tree = the_small_tree();
    struct {
        const char *what;
        // Changes a freshly recreated dir; returns a file outside it that
        // must keep its bytes and bits, or an empty path.
        std::function<fs::path(const fs::path &dir)> tamper;
    } cases[] = {
        {"read-only target the user owns, content changed",
         [&](const fs::path &dir) {
             fs::path target = dir / "sub" / "nested.txt";
             fs::permissions(target, rw_owner);
             write_file(target, "changed", fs::perms::owner_read);
             return fs::path();
         }},
        {"target is a link to a read-only file elsewhere",
         [&](const fs::path &dir) {
             fs::path real = dir.parent_path() / "elsewhere" / "real.txt";
             write_file(real, "changed", fs::perms::owner_read);
             fs::remove(dir / "sub" / "nested.txt");
             fs::create_symlink("../../elsewhere/real.txt", dir / "sub" / "nested.txt");
             return real;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        fs::path dir = scratch / "run";
        command_result first = tree.program.run(dir);
        ASSERT_EQ(first.status, 0) << described(first);
        fs::path outside = c.tamper(dir);

        command_result result = tree.program.run(dir);
        EXPECT_EQ(result.status, 0) << described(result);
        EXPECT_EQ(result.out, "[quennate] \"nested.txt\": updated (hash changed)\n");
        EXPECT_EQ(result.err, "returned true\n");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "sub" / "nested.txt")));
        EXPECT_EQ(tree_image(dir), tree_image(tree.input / "tree"));
        if (!outside.empty()) {
            EXPECT_EQ(read_file(outside), "changed");
            EXPECT_EQ(permissions_of(outside), fs::perms::owner_read);
        }
        EXPECT_EQ(leftover_temporaries(scratch.path), std::vector<std::string>{});

        command_result again = tree.program.run(dir);
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, "returned false\n");
    }
}

struct recreation_fault {
    const char *what;
    std::function<void(const fs::path &dir)> arrange;  // dir is empty and exists
    std::string shell_prefix = "";
    std::string reason = "";  // the message must hold it, when given
};

// Runs the program on each fault, catching and not: an error naming
// sub/nested.txt (or sub, which stands in its way), a line for top.txt and
// none claiming nested.txt was written, a non-zero exit, the old bytes kept
// and no temporary file left.
void expect_failures_reported(const std::vector<recreation_fault> &faults) {
    const small_tree &tree = the_small_tree();
    for (const recreation_fault &fault : faults) {
        for (bool catching : {true, false}) {
            SCOPED_TRACE(std::string(fault.what) + (catching ? ", caught" : ", uncaught"));
            scratch_directory scratch;
            fs::path dir = scratch / "run";
            fs::create_directories(dir);
            fault.arrange(dir);
            std::vector<std::string> before = everything_below(dir / "sub");

            command_result result = tree.program.run(dir, catching, fault.shell_prefix);
            fs::path target = dir / "sub" / "nested.txt";
            std::string as_target = bracketed(target), as_parent = bracketed(target.parent_path());
            bool named = result.err.find(as_target) != std::string::npos ||
                         result.err.find(as_parent) != std::string::npos;
            EXPECT_TRUE(named) << described(result);
            if (catching) {
                EXPECT_EQ(result.status, 3) << described(result);
                EXPECT_TRUE(result.err.rfind("caught " + as_target, 0) == 0 ||
                            result.err.rfind("caught " + as_parent, 0) == 0)
                    << described(result);
            } else {
                EXPECT_NE(result.status, 0) << described(result);
                EXPECT_NE(result.err.find("filesystem error"), std::string::npos)
                    << described(result);
            }
            EXPECT_NE(result.status, 124) << "timed out: " << described(result);
            EXPECT_NE(result.status, 128 + SIGXFSZ) << described(result);
            EXPECT_NE(result.err.find(fault.reason), std::string::npos) << described(result);
            EXPECT_EQ(result.err.find("returned"), std::string::npos) << described(result);
            // What was done before the error is still reported, even when the
            // error ends the program uncaught.
            EXPECT_EQ(result.out, "[quennate] \"top.txt\": created\n") << described(result);
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
            if (fs::is_directory(fs::symlink_status(dir / "sub")))
                fs::permissions(dir / "sub", fs::perms::owner_all, fs::perm_options::add);
            EXPECT_EQ(everything_below(dir / "sub"), before);
            EXPECT_EQ(leftover_temporaries(scratch.path), std::vector<std::string>{});
        }
    }
}

TEST(RecreationFailures, RaiseNamingThePath) {
    expect_failures_reported({
        {"target path is a directory",
         [](const fs::path &dir) { fs::create_directories(dir / "sub" / "nested.txt" / "x"); }},
        {"target is a FIFO",
         [](const fs::path &dir) {
             fs::create_directories(dir / "sub");
             ASSERT_EQ(::mkfifo((dir / "sub" / "nested.txt").c_str(), 0600), 0);
         }},
        {"target is a socket",
         [](const fs::path &dir) {
             fs::create_directories(dir / "sub");
             bind_socket(dir / "sub" / "nested.txt");
         }},
        {"parent path is a regular file",
         [](const fs::path &dir) { write_file(dir / "sub", "in the way", rw_owner); }},
        // A file-size limit below the file is found before anything is
        // written, whether SIGXFSZ would kill the program or not.
        {"file larger than the size limit",
         [](const fs::path &dir) { write_file(dir / "sub" / "nested.txt", "old", rw_owner); },
         "ulimit -f 8; ", "File too large"},
        {"file larger than the size limit, SIGXFSZ ignored",
         [](const fs::path &dir) { write_file(dir / "sub" / "nested.txt", "old", rw_owner); },
         "ulimit -f 8; trap '' XFSZ; ", "File too large"},
    });
}

TEST(RecreationFailures, UnwritableDirectory) {
    if (::geteuid() == 0) GTEST_SKIP() << needs_unprivileged;
    auto locked = [](const fs::path &dir) {
        fs::permissions(dir / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    };
    expect_failures_reported({
        {"target missing in a directory that is not writable",
         [&](const fs::path &dir) {
             fs::create_directories(dir / "sub");
             locked(dir);
         }},
        {"target changed in a directory that is not writable",
         [&](const fs::path &dir) {
             write_file(dir / "sub" / "nested.txt", "old", fs::perms::owner_read);
             locked(dir);
         }},
    });
}

// A bits-only repair the running user may not make (another user's file in
// a directory of its own, as uid 65534) falls back to writing the file
// anew: that write is held to the file-size limit as every other is, an
// error naming the file instead of SIGXFSZ, whether the signal is ignored
// or not, and the file stays as it was.
TEST(FileSizeLimit, HoldsTheRewriteARefusedBitsRepairFallsBackTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file and a run as uid 65534 need root";
    const small_tree &tree = the_small_tree();
    for (const fs::path &path : {tree.program.build.path, tree.program.executable})
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
    for (const char *signal : {"", "trap '' XFSZ; "}) {
        SCOPED_TRACE(*signal ? "SIGXFSZ ignored" : "SIGXFSZ as it comes");
        scratch_directory scratch;
        ASSERT_EQ(::chmod(scratch.path.c_str(), 0755), 0);
        const fs::path dir = scratch / "run", target = dir / "sub" / "nested.txt";
        write_file(target, tree.nested, rw_r_r);  // root's, its bytes right, its bits not
        for (const fs::path &mine : {dir, dir / "sub"}) {
            ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0) << mine;
            ASSERT_EQ(::chmod(mine.c_str(), 0700), 0) << mine;
        }
        std::vector<std::string> before = everything_below(dir / "sub");
        command_result result = run_shell(
            "ulimit -f 8; " + std::string(signal) + "exec setpriv --reuid=65534 --regid=65534 --clear-groups timeout 60 " +
            shell_quoted(tree.program.executable.string()) + " " + shell_quoted(dir.string()) + " catch");
        EXPECT_EQ(result.status, 3) << described(result);
        EXPECT_EQ(result.out, "[quennate] \"top.txt\": created\n") << described(result);
        EXPECT_EQ(result.err.rfind("caught " + bracketed(target), 0), 0u) << described(result);
        EXPECT_NE(result.err.find("larger than the file-size limit (ulimit -f): File too large"), std::string::npos)
            << described(result);
        EXPECT_EQ(everything_below(dir / "sub"), before);
        EXPECT_EQ(leftover_temporaries(scratch.path), std::vector<std::string>{});
    }
}

// Whether process pid holds a file open below dir that is not target: the
// temporary file it is filling, unnamed ("dir/#123 (deleted)") or not.
bool holds_temporary_file(pid_t pid, const fs::path &dir, const fs::path &target) {
    std::error_code error;
    fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = fs::directory_iterator(descriptors, error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        fs::path open = fs::read_symlink(it->path(), error);
        if (error) continue;
        std::string name = open.string();
        if (name.rfind(dir.string() + "/", 0) == 0 && open != target) return true;
    }
    return false;
}

// Starts program on dir and SIGKILLs it the moment it holds a temporary file
// there. Returns false when the program finished before that.
bool kill_while_writing(const fs::path &program, const fs::path &dir, const fs::path &target) {
    std::string program_text = program.string(), dir_text = dir.string();
    char *argv[] = {program_text.data(), dir_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child;
    int spawned = ::posix_spawn(&child, program_text.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        return false;
    }
    int status = 0;
    for (;;) {
        if (holds_temporary_file(child, dir, target)) {
            ::kill(child, SIGKILL);
            break;
        }
        if (::waitpid(child, &status, WNOHANG) == child) return false;
    }
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(RecreationKilled, MidWriteLeavesOldOrNewBytesAndNothingElse) {
    scratch_directory scratch;
    const std::string fresh = random_bytes(16 << 20, 1);
    const std::string old = random_bytes(16 << 20, 2);
    write_file(scratch / "input" / "big.bin", fresh, rw_r_r);
    recreation_program program(scratch / "input" / "big.bin", "big", true);
    fs::path dir = scratch / "run", target = dir / "big.bin";
    fs::create_directories(dir);

    // Whether the kill lands while the new bytes are written depends on
    // scheduling, so try a few times; whatever happens, the target must hold
    // one whole version and the directory nothing else.
    bool landed_mid_write = false;
    for (int attempt = 0; attempt < 10 && !landed_mid_write; ++attempt) {
        write_file(target, old, rw_r_r);
        bool killed = kill_while_writing(program.executable, dir, target);
        std::string now = read_file(target);
        ASSERT_TRUE(now == old || now == fresh) << "target holds " << now.size() << " other bytes";
        ASSERT_EQ(names_in(dir), std::vector<std::string>{"big.bin"});
        landed_mid_write = killed && now == old;
    }
    EXPECT_TRUE(landed_mid_write) << "no kill landed while the new bytes were being written";

    // A file-size limit below the file is an error before anything is
    // written, not a kill part-way through.
    write_file(target, old, rw_r_r);
    command_result limited = program.run(dir, false, "ulimit -f 1024; ");
    EXPECT_NE(limited.status, 0) << described(limited);
    EXPECT_NE(limited.status, 128 + SIGXFSZ) << described(limited);
    EXPECT_NE(limited.err.find("File too large " + bracketed(target)), std::string::npos)
        << described(limited);
    EXPECT_EQ(limited.out, "");
    EXPECT_TRUE(read_file(target) == old);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"big.bin"});

    command_result rerun = program.run(dir);
    EXPECT_EQ(rerun.status, 0) << described(rerun);
    EXPECT_EQ(rerun.out, "[quennate] \"big.bin\": updated (hash changed)\n");
    EXPECT_TRUE(read_file(target) == fresh);
    EXPECT_EQ(permissions_of(target), rw_r_r);
}

// A name can hold any byte but "/" and NUL; each file still gets one line,
// its control characters escaped.
TEST(RecreationLines, NamesWithControlCharactersGiveOneLineEach) {
    scratch_directory scratch;
    fs::path input = scratch / "names";
    const std::pair<std::string, std::string> names[] = {
        {"a line\nbreak", "a line\\nbreak"},
        {"b tab\there", "b tab\\there"},
        {"c return\r", "c return\\r"},
        {"d bell\a escape\x1b", "d bell\\x07 escape\\x1b"},
        {"e delete\x7f", "e delete\\x7f"},
    };
    std::string expected;
    for (const auto &name : names) {
        write_file(input / name.first, "x", rw_owner);
        expected += "[quennate] \"" + name.second + "\": created\n";
    }
    recreation_program program(input, "names", false);
    command_result result = program.run(scratch / "out");
    EXPECT_EQ(result.status, 0) << described(result);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(lines_of(result.out).size(), std::size(names));
    EXPECT_EQ(tree_image(scratch / "out"), tree_image(input));
}

// ---------------------------------------------------------------------------
// Generating.

struct generator_fault {
    const char *what;
    std::string input;   // relative to the scratch directory
    std::string outdir;  // likewise
    std::string named;   // likewise: what the message must name
    // Makes a good input (and a unit from it in outdir when generate_first),
    // then fault breaks it.
    std::function<void(const fs::path &scratch)> good;
    std::function<void(const fs::path &scratch)> fault;
    bool generate_first = true;
    std::string shell_prefix = "";  // runs first in the generator's shell (ulimit)
    std::string depfile = "";       // relative to the scratch directory; none when empty
    std::string message = "";       // the error line must hold it besides the path
};

// Each fault: exit 1, a "quennate: " message naming the path, and outdir
// exactly as it was (the earlier unit untouched, nothing new, no temporary).
void expect_generator_failures(const std::vector<generator_fault> &faults) {
    for (const generator_fault &c : faults) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        c.good(scratch.path);
        std::string arguments =
            "-s " + shell_quoted((scratch / c.input).string()) + " " +
            shell_quoted((scratch / c.outdir).string());
        if (!c.depfile.empty())
            arguments += " --depfile " + shell_quoted((scratch / c.depfile).string());
        if (c.generate_first) {
            command_result first = run_generator(arguments);
            ASSERT_EQ(first.status, 0) << described(first);
        }
        c.fault(scratch.path);
        // OUTDIR, or the file that stands where it should go.
        fs::path kept = scratch / *fs::path(c.outdir).begin();
        std::vector<std::string> before = everything_below(kept);

        command_result result = run_shell(c.shell_prefix + "timeout 60 " +
                                          shell_quoted(generator_program().string()) + " " +
                                          arguments);
        EXPECT_EQ(result.status, 1) << described(result);
        EXPECT_EQ(result.out, "");
        std::string last_line = result.err.substr(0, result.err.size() - 1);
        last_line = last_line.substr(last_line.rfind('\n') + 1);
        EXPECT_EQ(last_line.rfind("quennate: ", 0), 0u) << described(result);
        EXPECT_NE(last_line.find((scratch / c.named).string()), std::string::npos)
            << described(result);
        EXPECT_NE(last_line.find(c.message), std::string::npos) << described(result);

        for (const auto &item : fs::recursive_directory_iterator(scratch.path))
            if (!item.is_symlink() && item.is_directory())
                fs::permissions(item.path(), fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(everything_below(kept), before);
        EXPECT_EQ(leftover_temporaries(scratch.path), std::vector<std::string>{});
    }
}

void write_input_tree(const fs::path &scratch) {
    write_file(scratch / "tree" / "a.txt", "a", rw_r_r);
    write_file(scratch / "tree" / "sub" / "b.txt", "b", rw_owner);
    write_file(scratch / "tree" / "sub" / "secret.txt", "secret", rw_owner);
}

TEST(GeneratorFailures, NameThePathAndLeaveOutdirAlone) {
    expect_generator_failures({
        {"missing input", "tree", "out", "tree", write_input_tree,
         [](const fs::path &scratch) { remove_tree(scratch / "tree"); }},
        {"input a FIFO", "pipe", "out", "pipe",
         [](const fs::path &scratch) { write_file(scratch / "pipe", "p", rw_owner); },
         [](const fs::path &scratch) {
             fs::remove(scratch / "pipe");
             ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
         },
         true, "", "", "quennate: input is a FIFO, not a regular file or directory: "},
        {"input a symbolic link loop", "loop", "out", "loop",
         [](const fs::path &scratch) { fs::create_symlink("loop", scratch / "loop"); },
         [](const fs::path &) {}, false, "", "",
         "quennate: cannot read input (stat): Too many levels of symbolic links "},
        {"OUTDIR a regular file", "tree", "out", "out", write_input_tree,
         [](const fs::path &scratch) { write_file(scratch / "out", "keep me", rw_owner); }, false,
         "", "", "quennate: cannot create output directory, a file stands there: Not a directory "},
        {"OUTDIR below a regular file", "tree", "plain/out", "plain", write_input_tree,
         [](const fs::path &scratch) { write_file(scratch / "plain", "keep me", rw_owner); },
         false, "", "", "quennate: cannot create output directory, a file stands there: "},
        {"OUTDIR a dangling symbolic link", "tree", "dangling/out", "dangling", write_input_tree,
         [](const fs::path &scratch) { fs::create_symlink("nowhere", scratch / "dangling"); },
         false, "", "",
         "quennate: cannot create output directory, a symbolic link to nothing stands there: "},
        {"OUTDIR below a symbolic link loop", "tree", "loop/out", "loop", write_input_tree,
         [](const fs::path &scratch) { fs::create_symlink("loop", scratch / "loop"); }, false, "",
         "", "quennate: cannot create output directory (stat): Too many levels of symbolic links "},
    });
}

// The input changes too, so that a unit written anyway would differ.
void change_the_input(const fs::path &scratch) {
    write_file(scratch / "tree" / "a.txt", "changed", rw_r_r);
}

TEST(GeneratorFailures, LimitsBadReadsAndUnwritableDepfileLeaveTheUnitAsItWas) {
    expect_generator_failures({
        {"file-size limit", "tree", "out", "out/_tree.cpp", write_input_tree,
         [](const fs::path &scratch) {
             write_file(scratch / "tree" / "big.bin", random_bytes(300 << 10, 8), rw_owner);
         },
         true, "ulimit -f 100; ", "", "cannot write (write): File too large"},
        {"depfile where a directory stands", "tree", "out", "unit.d", write_input_tree,
         [](const fs::path &scratch) {
             change_the_input(scratch);
             fs::remove(scratch / "unit.d");
             fs::create_directory(scratch / "unit.d");
         },
         true, "", "unit.d", "cannot replace"},
        {"depfile in a directory gone", "tree", "out", "gone/unit.d",
         [](const fs::path &scratch) {
             write_input_tree(scratch);
             fs::create_directory(scratch / "gone");
         },
         [](const fs::path &scratch) {
             change_the_input(scratch);
             remove_tree(scratch / "gone");
         },
         true, "", "gone/unit.d"},
        // Sparse, so nothing is on disk; the /proc link comes first in entry
        // order and would fail the run were anything read.
        {"more than compilers take", "tree", "out", "tree",
         [](const fs::path &scratch) {
             write_input_tree(scratch);
             fs::create_symlink("/proc/self/status", scratch / "tree" / "status");
             for (const char *name : {"half.bin", "sub/other half.bin"}) {
                 write_file(scratch / "tree" / name, "", rw_owner);
                 fs::resize_file(scratch / "tree" / name, 750'000'000);
             }
         },
         [](const fs::path &) {}, false, "", "",
         "too much to embed in one unit: its source would be 2001"},
        {"a /proc file, whose size reads as 0", "status", "out", "status",
         [](const fs::path &scratch) { fs::create_symlink("/proc/self/status", scratch / "status"); },
         [](const fs::path &) {}, false, "", "", "file changed while reading: "},
    });
}

// Starts the generator on arguments with its standard error going to
// err_file; returns its process id, or -1 (a test failure) when it cannot.
pid_t spawn_generator(const std::vector<std::string> &arguments, const fs::path &err_file) {
    std::string program = generator_program().string();
    std::vector<std::string> words = arguments;
    words.insert(words.begin(), program);
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    pid_t child;
    int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) return child;
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    return -1;
}

int exit_status_of(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until the file called name in the watched directory is opened;
// false when child ends first.
bool wait_for_open(int watch, const std::string &name, pid_t child) {
    for (;;) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 20) > 0) {
            alignas(inotify_event) char events[4096];
            ssize_t got = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const inotify_event *event = reinterpret_cast<const inotify_event *>(events + at);
                if (event->len > 0 && name == event->name) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        } else if (::waitpid(child, nullptr, WNOHANG) == child) {
            return false;
        }
    }
}

// The log is read after first.bin; it changes the moment first.bin is
// opened, long before the generator is done encoding that.
TEST(GeneratorFailures, FileChangedWhileReadingStopsTheRun) {
    struct {
        const char *what;
        std::function<void(const fs::path &log)> change;
    } cases[] = {
        {"grows", [](const fs::path &log) { write_file(log, std::string(2000, 'l'), rw_owner); }},
        {"shrinks", [](const fs::path &log) { fs::resize_file(log, 10); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        fs::path tree = scratch / "tree", log = tree / "logs" / "log";
        write_file(tree / "first.bin", random_bytes(32 << 20, 6), rw_owner);
        write_file(log, std::string(1000, 'l'), rw_owner);
        int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(::inotify_add_watch(watch, tree.c_str(), IN_OPEN), 0) << std::strerror(errno);
        pid_t child = spawn_generator({"-s", tree.string(), (scratch / "out").string()},
                                      scratch / "err");
        ASSERT_GT(child, 0);
        bool opened = wait_for_open(watch, "first.bin", child);
        if (opened) c.change(log);
        ::close(watch);
        int status = exit_status_of(child);
        ASSERT_TRUE(opened) << "the generator ended before reading first.bin";
        EXPECT_EQ(status, 1);
        EXPECT_EQ(read_file(scratch / "err"), "quennate: file changed while reading: " + log.string() + "\n");
        EXPECT_FALSE(fs::exists(scratch / "out"));
    }
}

// A file that says it is empty but reads on (and refuses reads that are not
// a multiple of 8 bytes) changed as far as the walk can tell.
TEST(GeneratorFailures, FileReadingOnPastItsSizeIsAChange) {
    const fs::path pagemap = "/proc/self/pagemap";
    if (!fs::exists(pagemap)) GTEST_SKIP() << "no " << pagemap;
    scratch_directory scratch;
    command_result generated =
        run_generator("-s " + shell_quoted(pagemap.string()) + " " + shell_quoted((scratch / "out").string()));
    EXPECT_EQ(generated.status, 1);
    EXPECT_EQ(generated.err, "quennate: file changed while reading: " + pagemap.string() + "\n");
    EXPECT_FALSE(fs::exists(scratch / "out"));
}

// The unnamed file in OUTDIR the generator is writing, once it holds at
// least bytes; empty when there is none.
fs::path unnamed_output_of(pid_t child, const fs::path &outdir, std::uintmax_t bytes) {
    std::error_code error;
    fs::path descriptors = "/proc/" + std::to_string(child) + "/fd";
    for (auto it = fs::directory_iterator(descriptors, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::string target = fs::read_symlink(it->path(), error).string();
        bool unnamed = target.rfind(outdir.string() + "/", 0) == 0 &&
                       target.find(" (deleted)") != std::string::npos;
        if (unnamed && fs::file_size(it->path(), error) >= bytes && !error) return it->path();
    }
    return {};
}

TEST(GeneratorKilled, MidWriteLeavesOutdirAsItWas) {
    scratch_directory scratch;
    write_input_tree(scratch.path);
    fs::path outdir = scratch / "out";
    ASSERT_EQ(run_generator("-s " + shell_quoted((scratch / "tree").string()) + " " +
                            shell_quoted(outdir.string()))
                  .status,
              0);
    std::vector<std::string> before = everything_below(outdir);
    write_file(scratch / "tree" / "big.bin", random_bytes(64 << 20, 9), rw_owner);

    pid_t child = spawn_generator({"-s", (scratch / "tree").string(), outdir.string()}, scratch / "err");
    ASSERT_GT(child, 0);
    bool killed = false;
    while (!killed && ::waitpid(child, nullptr, WNOHANG) == 0) {
        if (!unnamed_output_of(child, outdir, 1 << 20).empty()) killed = ::kill(child, SIGKILL) == 0;
        ::usleep(1000);
    }
    int status = exit_status_of(child);
    ASSERT_TRUE(killed) << "the generator ended before its output was 1 MiB";
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(everything_below(outdir), before);
    EXPECT_EQ(leftover_temporaries(scratch.path), std::vector<std::string>{});
}

// The inline namespace a unit file's functions sit in: the header and the
// source of one run name the same, a digest of the source's text.
std::string unit_namespace_in(const fs::path &file) {
    std::error_code error;
    if (!fs::exists(file, error)) return "(missing)";
    std::string text = read_file(file);
    std::size_t at = text.find("inline namespace unit_");
    if (at == std::string::npos) return "(none)";
    return text.substr(at + 17, text.find(' ', at + 17) - at - 17);
}

bool strace_can_trace() {
    if (run_shell("command -v strace").status != 0) {
        ADD_FAILURE() << "strace is missing (apt-get install strace; ./build.sh test installs it)";
        return false;
    }
    return run_shell("strace -o /dev/null true").status == 0;
}

// The generator under strace, each of calls it makes slowed by delay_ms:
// the outputs stay under temporary names long enough for a signal to land
// at a chosen moment. Signals start at their defaults, as a shell gives a
// foreground job. Returns strace's process id.
pid_t spawn_slowed_generator(const std::vector<std::string> &arguments, int delay_ms,
                             const fs::path &err_file, const std::string &calls = "linkat,rename") {
    // LeakSanitizer cannot work under ptrace: a sanitized generator that
    // ends normally would fail for that alone.
    std::vector<std::string> words = {
        "strace", "-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
        "-e", "inject=" + calls + ":delay_exit=" + std::to_string(delay_ms * 1000),
        generator_program().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child;
    int spawned = ::posix_spawnp(&child, "strace", &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned == 0) return child;
    ADD_FAILURE() << "posix_spawnp strace: " << std::strerror(spawned);
    return -1;
}

// Sends signal to the generator strace started; false when there is none
// to be found (never a signal to a whole process group).
bool signal_traced_child(pid_t tracer, int signal) {
    std::string children = read_file("/proc/" + std::to_string(tracer) + "/task/" +
                                     std::to_string(tracer) + "/children");
    pid_t child = static_cast<pid_t>(std::atoi(children.c_str()));
    if (child <= 0) {
        ADD_FAILURE() << "no process traced by " << tracer << ": \"" << children << "\"";
        return false;
    }
    return ::kill(child, signal) == 0;
}

// Waits until a temporary name of the generator's shows in directory; false
// when child ends first.
bool wait_for_temporary_name(const fs::path &directory, pid_t child) {
    for (;;) {
        std::error_code error;
        for (auto it = fs::directory_iterator(directory, error); !error && it != fs::directory_iterator();
             it.increment(error))
            if (quennate::is_own_temporary(it->path().filename().string())) return true;
        if (::waitpid(child, nullptr, WNOHANG) == child) return false;
        ::usleep(500);
    }
}

// Interrupted at any moment (while the new files get their temporary
// names, while the old ones get second names, while they are renamed), the
// generator leaves no temporary and no lock file, dies of the signal as
// make and ninja expect, and leaves a unit all old or all new: a signal
// during the renames acts once they are done.
TEST(GeneratorKilled, BySignalLeavesNoTemporaryAndDiesOfIt) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (ptrace refused)";
    scratch_directory scratch;
    write_input_tree(scratch.path);
    const fs::path outdir = scratch / "out";
    const std::vector<std::string> arguments = {"-s", (scratch / "tree").string(), outdir.string(),
                                                "--depfile", (outdir / "tree.d").string()};
    ASSERT_EQ(run_generator("-s " + shell_quoted((scratch / "tree").string()) + " " +
                            shell_quoted(outdir.string()))
                  .status,
              0);
    // The header and the source change each round, a file being added (the
    // header moves with the paths only; the dependency file stays the same
    // after the first): each gets a temporary name (0 to
    // 100 ms after the first shows), each old file a second name (100 to
    // 200), then the two renames (200 to 300); slowed calls of 50 ms.
    const int delay_ms = 50;
    int round = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        for (int moment_ms : {0, 60, 120, 180, 240}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " " + std::to_string(moment_ms) + " ms after the first name");
            ++round;
            write_file(scratch / "tree" / ("round" + std::to_string(round) + ".txt"), "round", rw_r_r);
            std::string old_unit = unit_namespace_in(outdir / "_tree.hpp");
            pid_t tracer = spawn_slowed_generator(arguments, delay_ms, scratch / "err");
            ASSERT_GT(tracer, 0);
            bool named = wait_for_temporary_name(outdir, tracer);
            if (named) {
                ::usleep(static_cast<useconds_t>(moment_ms) * 1000);
                signal_traced_child(tracer, signal);
            }
            int status = exit_status_of(tracer);
            ASSERT_TRUE(named) << "the generator ended before naming a temporary: " << read_file(scratch / "err");
            EXPECT_EQ(status, 128 + signal) << read_file(scratch / "err");
            EXPECT_EQ(leftover_temporaries(scratch.path), std::vector<std::string>{});
            std::string header_unit = unit_namespace_in(outdir / "_tree.hpp");
            EXPECT_EQ(header_unit, unit_namespace_in(outdir / "_tree.cpp"));
            if (header_unit != old_unit) {
                EXPECT_TRUE(fs::exists(outdir / "tree.d"));
            }
        }
}

// What SIGKILL leaves (no handler runs) the next run removes: in OUTDIR and
// beside the dependency file. Only what no live run holds, and never
// through a link.
TEST(GeneratorKilled, StaleTemporariesGoWithTheNextRun) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (ptrace refused)";
    scratch_directory scratch;
    write_input_tree(scratch.path);
    const fs::path outdir = scratch / "out";
    fs::create_directories(scratch / "deps");
    const std::vector<std::string> arguments = {"-s", (scratch / "tree").string(), outdir.string(),
                                                "--depfile", (scratch / "deps" / "tree.d").string()};
    pid_t tracer = spawn_slowed_generator(arguments, 300, scratch / "err");
    ASSERT_GT(tracer, 0);
    bool named = wait_for_temporary_name(outdir, tracer);
    if (named) signal_traced_child(tracer, SIGKILL);
    EXPECT_EQ(exit_status_of(tracer), 128 + SIGKILL);
    ASSERT_TRUE(named);
    ASSERT_NE(leftover_temporaries(outdir), std::vector<std::string>{}) << "SIGKILL left nothing to sweep";

    // Beside them: one as a kill leaves it in the depfile's directory, one
    // a live run holds, and a link named like one, to a file of the user's.
    write_file(scratch / "deps" / ".quennate-out-Stale1", "stale", rw_owner);
    write_file(outdir / ".quennate-out-Alive1", "alive", rw_owner);
    write_file(scratch / "mine.txt", "mine", rw_owner);
    fs::create_symlink(scratch / "mine.txt", outdir / ".quennate-out-Link01");
    int alive = ::open((outdir / ".quennate-out-Alive1").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(alive, LOCK_EX), 0) << std::strerror(errno);

    std::string options = "-s " + shell_quoted((scratch / "tree").string()) + " " +
                          shell_quoted(outdir.string()) + " --depfile " +
                          shell_quoted((scratch / "deps" / "tree.d").string());
    command_result rerun = run_generator(options);
    EXPECT_EQ(rerun.status, 0) << described(rerun);
    EXPECT_EQ(rerun.err, "");
    std::vector<std::string> left = leftover_temporaries(scratch.path);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{(outdir / ".quennate-out-Alive1").string(),
                                              (outdir / ".quennate-out-Link01").string()}));
    EXPECT_EQ(read_file(scratch / "mine.txt"), "mine");

    ::close(alive);  // the run holding it is gone: the next run takes it away
    EXPECT_EQ(run_generator(options).status, 0);
    EXPECT_EQ(leftover_temporaries(scratch.path),
              std::vector<std::string>{(outdir / ".quennate-out-Link01").string()});
    EXPECT_EQ(unit_namespace_in(outdir / "_tree.hpp"), unit_namespace_in(outdir / "_tree.cpp"));
}

// Two runs of one unit from different inputs, and a third of another unit,
// into one OUTDIR at once, as parallel build jobs do: every run succeeds
// (the others wait their turn), and the unit is always one run's whole,
// header, source and dependency file. The two rename at different paces
// (one slowed more than the other), so that unordered their renames would
// interleave in many rounds.
TEST(GeneratorSideBySide, OneOutdirNeverGetsAMixedUnit) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (ptrace refused)";
    scratch_directory scratch;
    const fs::path outdir = scratch / "out";
    write_file(scratch / "a" / "x" / "file.txt", random_bytes(40000, 1), rw_r_r);
    // Other paths, so that the two units' headers differ too.
    write_file(scratch / "b" / "x" / "other.txt", random_bytes(40000, 2), rw_r_r);
    write_file(scratch / "c" / "y" / "file.txt", "other unit", rw_r_r);
    auto arguments_for = [&](const char *input) {
        return std::vector<std::string>{"-s", (scratch / input / "x").string(), outdir.string(),
                                        "--depfile", (outdir / "x.d").string()};
    };
    const std::vector<std::string> other = {"-s", (scratch / "c" / "y").string(), outdir.string()};
    // What each run alone writes: header's and source's namespace, depfile.
    std::vector<std::string> alone[2];
    for (int i = 0; i < 2; ++i) {
        pid_t child = spawn_generator(arguments_for(i == 0 ? "a" : "b"), scratch / "err");
        ASSERT_EQ(exit_status_of(child), 0) << read_file(scratch / "err");
        alone[i] = {unit_namespace_in(outdir / "_x.hpp"), unit_namespace_in(outdir / "_x.cpp"),
                    read_file(outdir / "x.d")};
    }
    ASSERT_NE(alone[0][0], alone[1][0]);
    int mixed = 0;
    for (int round = 0; round < 60 && mixed < 60; ++round) {
        for (const char *name : {"_x.hpp", "_x.cpp", "x.d", "_y.hpp", "_y.cpp"}) fs::remove(outdir / name);
        pid_t runs[3] = {spawn_slowed_generator(arguments_for("a"), 2, scratch / "err_a", "rename"),
                         spawn_slowed_generator(arguments_for("b"), 15, scratch / "err_b", "rename"),
                         spawn_generator(other, scratch / "err_c")};
        for (pid_t run : runs) {
            int status = exit_status_of(run);
            EXPECT_EQ(status, 0) << "round " << round << ": " << read_file(scratch / "err_a")
                                 << read_file(scratch / "err_b") << read_file(scratch / "err_c");
        }
        std::vector<std::string> unit = {unit_namespace_in(outdir / "_x.hpp"),
                                         unit_namespace_in(outdir / "_x.cpp"), read_file(outdir / "x.d")};
        if (unit != alone[0] && unit != alone[1]) {
            ++mixed;
            ADD_FAILURE() << "round " << round << ": header " << unit[0] << ", source " << unit[1]
                          << ", dependency file " << (unit[2] == alone[0][2] ? "a's" : "b's");
        }
    }
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(leftover_temporaries(scratch.path), std::vector<std::string>{});
}

// Out of descriptors, the message names the call that could not have one,
// at whatever step the limit is met; never a write that did not fail.
TEST(GeneratorFailures, OutOfDescriptorsNamesTheCallThatFailed) {
    scratch_directory scratch;
    write_input_tree(scratch.path);
    // "quennate: <what> (<call>): Too many open files [<path>]", one line:
    // the call, or empty when the message is not of that shape.
    auto failed_call = [](const std::string &err) {
        const std::string reason = "): Too many open files [";
        std::size_t end = err.find(reason), start = err.rfind(" (", end);
        bool one_line = err.rfind("quennate: ", 0) == 0 && err.find('\n') == err.size() - 1 &&
                        err.size() >= 2 && err[err.size() - 2] == ']';
        if (!one_line || end == std::string::npos || start == std::string::npos) return std::string();
        return err.substr(start + 2, end - start - 2);
    };
    const std::set<std::string> descriptor_calls = {"open", "dup", "fdopendir", "fcntl F_DUPFD"};
    int failed = 0;
    // From 5: UndefinedBehaviorSanitizer needs a spare pair of descriptors
    // (a pipe) to check the type of the exception being reported.
    for (int limit = 5; limit <= 12; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        fs::path outdir = scratch / ("out" + std::to_string(limit));
        // Descriptors the test runner passes on are closed first: the
        // generator starts with 0, 1 and 2 alone, wherever it runs.
        command_result result = run_shell(
            "bash -c 'for fd in /proc/$$/fd/*; do fd=${fd##*/}; [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; "
            "done; ulimit -n " + std::to_string(limit) + "; exec \"$0\" \"$@\"' " +
            shell_quoted(generator_program().string()) + " -s " +
            shell_quoted((scratch / "tree").string()) + " " + shell_quoted(outdir.string()) +
            " --depfile " + shell_quoted((outdir / "tree.d").string()));
        // 127: too few for the dynamic loader, before the generator runs.
        if (result.status == 0 || result.status == 127) continue;
        ++failed;
        EXPECT_EQ(result.status, 1) << described(result);
        EXPECT_EQ(descriptor_calls.count(failed_call(result.err)), 1u) << described(result);
        EXPECT_FALSE(fs::exists(outdir));
    }
    EXPECT_GE(failed, 2) << "the limits tried no longer reach the generator's steps";
    EXPECT_EQ(leftover_temporaries(scratch.path), std::vector<std::string>{});
}

TEST(GeneratorFailures, UnreadableInputs) {
    if (::geteuid() == 0) GTEST_SKIP() << needs_unprivileged;
    auto mode = [](const char *relative, fs::perms permissions) {
        return [=](const fs::path &scratch) { fs::permissions(scratch / relative, permissions); };
    };
    expect_generator_failures({
        {"unreadable file in the tree", "tree", "out", "tree/sub/secret.txt", write_input_tree,
         mode("tree/sub/secret.txt", fs::perms::none)},
        {"unreadable directory in the tree", "tree", "out", "tree/sub", write_input_tree,
         mode("tree/sub", fs::perms::none)},
        {"directory in the tree listable but not searchable", "tree", "out", "tree/sub",
         write_input_tree, mode("tree/sub", fs::perms::owner_read)},
        {"unreadable single-file input", "tree/a.txt", "out", "tree/a.txt", write_input_tree,
         mode("tree/a.txt", fs::perms::none)},
    });
}

// Only regular files go in: links to them as the files they name, the rest
// skipped with a warning and never opened.
TEST(GeneratorInputs, OnlyRegularFilesAndLinksToThemAreEmbedded) {
    scratch_directory scratch;
    fs::path input = scratch / "in";
    write_file(input / "real.txt", "real", rw_owner | fs::perms::group_read);
    write_file(input / "sub" / "inner.txt", "inner", rw_owner);
    write_file(scratch / "outside" / "tool.sh", "#!/bin/sh\n", fs::perms::owner_all);
    fs::create_symlink("real.txt", input / "link to real");
    fs::create_symlink(scratch / "outside" / "tool.sh", input / "absolute link");
    fs::create_symlink("link to real", input / "link to link");
    fs::create_directory_symlink("sub", input / "dir link");
    fs::create_directory_symlink("..", input / "sub" / "loop");
    fs::create_symlink("nowhere", input / "dangling");
    ASSERT_EQ(::mkfifo((input / "fifo").c_str(), 0644), 0);
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string where = (input / "socket").string();
        ASSERT_LT(where.size(), sizeof address.sun_path);
        where.copy(address.sun_path, where.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
            << std::strerror(errno);
        ::close(fd);
    }
    std::vector<std::string> skipped = {"dir link", "sub/loop", "dangling", "fifo", "socket"};
    if (::mknod((input / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
        skipped.push_back("device");  // only root may make one

    recreation_program program(input, "in", false);
    // Generate once more to see the warnings (the program's own run checked
    // the exit status).
    command_result generated = run_generator("-s " + shell_quoted(input.string()) + " " +
                                             shell_quoted((scratch / "unit").string()));
    EXPECT_EQ(generated.status, 0) << described(generated);
    for (const std::string &name : skipped) {
        std::string path = (input / name).string();
        bool warned = false;
        std::size_t at = 0;
        while (!warned && (at = generated.err.find(path, at)) != std::string::npos) {
            std::size_t line = generated.err.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            warned = generated.err.compare(line, 19, "quennate: warning: ") == 0;
            ++at;
        }
        EXPECT_TRUE(warned) << name << " not named in a warning:\n" << generated.err;
    }

    fs::path out = scratch / "out";
    command_result run = program.run(out);
    EXPECT_EQ(run.status, 0) << described(run);
    auto file = [](const char *bytes, fs::perms permissions) {
        return file_image{bytes, permissions};
    };
    std::vector<std::pair<std::string, file_image>> expected = {
        {"absolute link", file("#!/bin/sh\n", fs::perms::owner_all)},
        {"link to link", file("real", rw_owner | fs::perms::group_read)},
        {"link to real", file("real", rw_owner | fs::perms::group_read)},
        {"real.txt", file("real", rw_owner | fs::perms::group_read)},
        {"sub/inner.txt", file("inner", rw_owner)},
    };
    EXPECT_EQ(tree_image(out), expected);
    for (const auto &item : fs::recursive_directory_iterator(out))
        EXPECT_TRUE(item.is_directory() || (item.is_regular_file() && !item.is_symlink()))
            << item.path();
}

// Below root: levels directories, each name length characters long, and
// in the deepest one deep.txt holding bytes. Made relative to descriptors,
// since the paths may be longer than any one call takes. Returns the
// relative path of deep.txt.
std::string make_deep_tree(const fs::path &root, int levels, std::size_t length,
                           const std::string &bytes) {
    fs::create_directories(root);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string relative;
    for (int level = 0; level < levels && fd >= 0; ++level) {
        std::string name = std::to_string(level) + std::string(length, 'd');
        name.resize(length);
        if (::mkdirat(fd, name.c_str(), 0755) != 0) ADD_FAILURE() << std::strerror(errno);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        relative += name + "/";
    }
    if (fd < 0) {
        ADD_FAILURE() << "cannot make the deep tree: " << std::strerror(errno);
        return relative;
    }
    int file = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (file < 0 || ::write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "cannot write deep.txt: " << std::strerror(errno);
    ::close(file);
    ::close(fd);
    return relative + "deep.txt";
}

// Paths longer than PATH_MAX below the input, as tar -c takes them, and a
// tree deeper than the descriptors a run may hold: the walk keeps two open
// however deep it goes.
TEST(GeneratorInputs, PathsLongerThanPathMaxAndDeeperThanTheDescriptorLimit) {
    scratch_directory scratch;
    const fs::path tree = scratch / "tree";
    const std::string bytes = random_bytes(5000, 11);
    write_file(tree / "top.txt", "top", rw_r_r);
    const std::string deep = make_deep_tree(tree, 40, 150, bytes);
    ASSERT_GT((tree / deep).string().size(), std::size_t{PATH_MAX});
    const std::string limited = "ulimit -n 20; ";

    command_result listed = run_shell(limited + shell_quoted(generator_program().string()) +
                                      " --list " + shell_quoted(tree.string()));
    EXPECT_EQ(listed.status, 0) << described(listed);
    EXPECT_EQ(listed.out, "top.txt\t3\t0644\n" + deep + "\t5000\t0640\n");

    command_result stamped =
        run_shell(limited + shell_quoted(generator_program().string()) + " --stamp " +
                  shell_quoted((scratch / "stamp").string()) + " " + shell_quoted(tree.string()));
    EXPECT_EQ(stamped.status, 0) << described(stamped);
    EXPECT_NE(read_file(scratch / "stamp").find("\t" + deep + "\n"), std::string::npos);

    command_result generated = run_shell(limited + shell_quoted(generator_program().string()) +
                                         " -s " + shell_quoted(tree.string()) + " " +
                                         shell_quoted((scratch / "unit").string()));
    EXPECT_EQ(generated.status, 0) << described(generated);
    std::string unit = read_file(scratch / "unit" / "_tree.cpp");
    EXPECT_NE(unit.find(quennate::base64_encoded(bytes).substr(0, 1000)), std::string::npos);
    EXPECT_NE(unit.find(quennate::cpp_string_literal(deep)), std::string::npos);

    // And the unit writes it back: read a directory at a time, as no path
    // to it may be given in one piece.
    recreation_program program(existing_unit{scratch / "unit"}, "tree", false);
    command_result run = program.run(scratch / "out");
    EXPECT_EQ(run.status, 0) << described(run);
    std::string walk_down = "cd " + shell_quoted((scratch / "out").string());
    std::string rest = deep;
    for (std::size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1))
        walk_down += " && cd -P " + rest.substr(0, slash);
    command_result recreated = run_shell(walk_down + " && cat " + rest);
    EXPECT_EQ(recreated.status, 0) << described(recreated);
    EXPECT_TRUE(recreated.out == bytes) << "deep.txt differs";
    for (const fs::path &made : {tree, scratch / "out"})
        run_shell("rm -rf " + shell_quoted(made.string()));  // past what remove_all reaches
}

// A path past what one run of the paths column holds (a literal every
// compiler takes, 65,535 bytes) is refused by name, and nothing is written.
TEST(GeneratorInputs, APathPastWhatOneLiteralHoldsIsRefused) {
    scratch_directory scratch;
    const fs::path tree = scratch / "tree";
    write_file(tree / "top.txt", "top", rw_r_r);
    const std::string deep = make_deep_tree(tree, 270, 250, "deep");
    ASSERT_GT(deep.size(), std::size_t{65533});
    command_result generated = run_generator("-s " + shell_quoted(tree.string()) + " " +
                                             shell_quoted((scratch / "unit").string()));
    EXPECT_EQ(generated.status, 1) << described(generated);
    EXPECT_EQ(generated.err.rfind("quennate: a path of more than 65533 bytes cannot be embedded: " +
                                  (tree / deep).string(), 0), 0u) << described(generated);
    EXPECT_FALSE(fs::exists(scratch / "unit" / "_tree.cpp"));
    EXPECT_FALSE(fs::exists(scratch / "unit" / "_tree.hpp"));
    run_shell("rm -rf " + shell_quoted(tree.string()));  // past what remove_all reaches
}

// A directory that may be listed but not searched cannot be climbed out of
// through ".."; the walk finds its way back by the path instead.
TEST(GeneratorInputs, EmptyDirectoryThatCannotBeSearchedIsStillRecorded) {
    if (::geteuid() == 0) GTEST_SKIP() << needs_unprivileged;
    scratch_directory scratch;
    const fs::path tree = scratch / "tree";
    write_file(tree / "b" / "f", "f", rw_owner);
    fs::create_directories(tree / "a" / "listed only");
    fs::permissions(tree / "a" / "listed only", fs::perms::owner_read);
    command_result listed = run_generator("--list " + shell_quoted(tree.string()));
    EXPECT_EQ(listed.status, 0) << described(listed);
    EXPECT_EQ(listed.out, "a/listed only/\t0\t-\nb/f\t1\t0600\n");
    command_result stamped = run_generator("--stamp " + shell_quoted((scratch / "stamp").string()) +
                                           " " + shell_quoted(tree.string()));
    EXPECT_EQ(stamped.status, 0) << described(stamped);
    EXPECT_NE(read_file(scratch / "stamp").find("d 0400\ta/listed only/\n"), std::string::npos);
}

// A unit written into the tree it embeds must not embed itself, whether its
// files are new or already there, however OUTDIR is spelt.
TEST(GeneratorInputs, OwnOutputInsideInputIsNotEmbedded) {
    scratch_directory scratch;
    fs::path input = scratch / "tree";
    write_file(input / "a.txt", "a", rw_r_r);
    write_file(input / "sub" / "b.bin", random_bytes(1000, 3), rw_owner);
    auto expected = tree_image(input);

    const std::string spellings[] = {
        shell_quoted(input.string()) + " " + shell_quoted((input / "gen").string()),
        shell_quoted(input.string()) + " " + shell_quoted((input / "sub" / ".." / "gen/").string()),
        "--stem tree . gen",  // from inside the tree
    };
    for (const std::string &arguments : spellings) {
        SCOPED_TRACE(arguments);
        // OUTDIR's lock file, as another run holds it (or a killed one left
        // it), is OUTDIR's too: never embedded, and gone after the run.
        write_file(input / "gen" / ".quennate-lock", "", rw_owner);
        command_result generated = run_shell("cd " + shell_quoted(input.string()) +
                                             " && timeout 60 " +
                                             shell_quoted(generator_program().string()) + " -s " +
                                             arguments);
        ASSERT_EQ(generated.status, 0) << described(generated);
        EXPECT_EQ(generated.err, "");
        std::string unit = read_file(input / "gen" / "_tree.cpp");
        EXPECT_EQ(unit.find("gen/_tree"), std::string::npos);
        EXPECT_EQ(unit.find("quennate-lock"), std::string::npos);
        EXPECT_FALSE(fs::exists(input / "gen" / ".quennate-lock"));
    }

    recreation_program program(existing_unit{input / "gen"}, "tree", false);
    command_result run = program.run(scratch / "out");
    EXPECT_EQ(run.status, 0) << described(run);
    EXPECT_EQ(tree_image(scratch / "out"), expected);
}


// ---------------------------------------------------------------------------
// Generating where the filesystem fails late. Mounting needs root or FUSE,
// not a refused permission, so these run in the ordinary (root) run only.

// The unit of tree in scratch/mnt/out and its dependency file in
// scratch/mnt/deps, made once; then the input changes, so that a second run
// must replace all three.
struct unit_to_replace {
    scratch_directory scratch;
    fs::path mnt = scratch / "mnt";
    fs::path header = mnt / "out" / "_tree.hpp", source = mnt / "out" / "_tree.cpp";
    fs::path depfile = mnt / "deps" / "unit.d";

    unit_to_replace() {
        write_input_tree(scratch.path);
        fs::create_directories(mnt / "deps");
        command_result first = run_generator(arguments());
        EXPECT_EQ(first.status, 0) << described(first);
        write_file(scratch / "tree" / "new.txt", "new", rw_r_r);  // changes all three
        // Older generators wrote other headers; this one must be replaced too.
        write_file(header, "// an older header\n", rw_r_r);
    }

    std::string arguments() const {
        return "-s " + shell_quoted((scratch / "tree").string()) + " " +
               shell_quoted((mnt / "out").string()) + " --depfile " + shell_quoted(depfile.string());
    }
};

ino_t inode_of(const fs::path &path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_ino;
}

// Writes succeed and closing fails, as on NFS with the server's disk full:
// the run fails naming the file, and every old output stays as it was, even
// those whose own close went well.
TEST(LateFailingFilesystem, GeneratorReportsTheFailedCloseAndKeepsTheOldUnit) {
    struct {
        const char *fail;   // which files fail at close, below mnt
        const char *named;  // the file the message names, below mnt
    } cases[] = {
        {"*", "out/_tree.hpp"},
        {"deps/*", "deps/unit.d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        unit_to_replace unit;
        std::vector<std::string> before = everything_below(unit.mnt);
        command_result result;
        {
            late_failing_mount mount(unit.mnt, {c.fail});
            if (!mount.mounted()) GTEST_SKIP() << mount.why_not();
            result = run_generator(unit.arguments());
            ASSERT_TRUE(mount.unmount());
        }
        EXPECT_EQ(result.status, 1) << described(result);
        EXPECT_EQ(result.err, "quennate: cannot write (close): No space left on device " +
                                  bracketed(unit.mnt / c.named) + "\n");
        EXPECT_EQ(everything_below(unit.mnt), before);
        EXPECT_EQ(leftover_temporaries(unit.scratch.path), std::vector<std::string>{});
    }
}

// A file bind-mounted over a target: renaming over a mount point fails
// (EBUSY), late, after the outputs before it were already replaced.
struct bind_mount {
    fs::path target;
    int error = 0;
    bind_mount(const fs::path &source, const fs::path &over) : target(over) {
        if (::mount(source.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) error = errno;
    }
    ~bind_mount() {
        if (error == 0) ::umount2(target.c_str(), MNT_DETACH);
    }
};

TEST(OutputRollback, WhatWasReplacedIsPutBackWhenALaterRenameFails) {
    struct {
        const char *what;
        const char *blocked;  // below mnt
        std::vector<const char *> put_back;
        bool hard_links = true;
    } cases[] = {
        {"source blocked, header put back", "out/_tree.cpp", {"out/_tree.hpp"}},
        {"dependency file blocked, header and source put back", "deps/unit.d",
         {"out/_tree.hpp", "out/_tree.cpp"}},
        // No second name can be made for the old files: they are moved aside
        // for the rename instead, and moved back.
        {"no hard links, source blocked", "out/_tree.cpp", {"out/_tree.hpp"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unit_to_replace unit;
        std::vector<std::string> before = everything_below(unit.mnt);
        std::vector<ino_t> inodes;
        for (const char *name : c.put_back) inodes.push_back(inode_of(unit.mnt / name));
        std::optional<late_failing_mount> without_links;
        if (!c.hard_links) {
            without_links.emplace(unit.mnt, late_failing_options{"", "ENOSPC", false});
            if (!without_links->mounted()) GTEST_SKIP() << without_links->why_not();
        }
        write_file(unit.scratch / "blocker", "mounted over the target", rw_r_r);
        command_result result;
        {
            bind_mount blocked(unit.scratch / "blocker", unit.mnt / c.blocked);
            if (blocked.error != 0) {
                GTEST_SKIP() << "cannot bind-mount a file over another (needs root): "
                             << std::strerror(blocked.error);
            }
            result = run_generator(unit.arguments());
        }
        if (without_links) {
            ASSERT_TRUE(without_links->unmount());
        }
        EXPECT_EQ(result.status, 1) << described(result);
        EXPECT_EQ(result.err, "quennate: cannot replace (rename): Device or resource busy " +
                                  bracketed(unit.mnt / c.blocked) + "\n");
        EXPECT_EQ(everything_below(unit.mnt), before);
        for (std::size_t i = 0; i < c.put_back.size(); ++i)
            EXPECT_EQ(inode_of(unit.mnt / c.put_back[i]), inodes[i])
                << c.put_back[i] << " is not the old file";
        EXPECT_EQ(leftover_temporaries(unit.scratch.path), std::vector<std::string>{});

        // Nothing in the way: all three are replaced, without a trace.
        command_result again = run_generator(unit.arguments());
        EXPECT_EQ(again.status, 0) << described(again);
        EXPECT_NE(read_file(unit.source).find("new.txt"), std::string::npos);
        EXPECT_NE(read_file(unit.depfile).find("new.txt"), std::string::npos);
        EXPECT_EQ(leftover_temporaries(unit.scratch.path), std::vector<std::string>{});
    }
}

}  // namespace
