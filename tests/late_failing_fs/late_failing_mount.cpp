/*
 * Runs late_failing_fs as a child process over a directory and takes it down again. The
 * constructor looks for the program and /dev/fuse, starts the program, then polls until the mount
 * shows or the child ends; when it gives up, why_not_ holds the reason and daemon_ stays -1.
 * unmount() takes the mount away and then waits for that same child, whose pid in daemon_ is the
 * sign that there is something to undo.
 */
#include "late_failing_mount.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace fs = std::filesystem;

namespace {

// How long the daemon may take to come up or to end after its unmount: the
// suite's sanitized run, many tests at once, has taken longer than 10 s.
constexpr auto patience = std::chrono::seconds(60);

// A mounted filesystem has a device number of its own, so a change of this value for one path
// shows that a mount came up there. A failed stat gives 0.
dev_t device_of(const fs::path &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// Runs argv[0] (looked up on PATH) with its output going to log; its exit
// status, or -1 when it could not be started.
int run_and_wait(std::vector<std::string> words, const fs::path &log) {
    std::vector<char *> argv;
    // The pointers lead into the strings of words, the function's own copy, which must not change
    // until the child is started.
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child;
    int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal gives -1 too, the same as one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string text_of(const fs::path &file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where the program's messages go: a file beside nothing the test looks at.
fs::path fresh_log() {
    const char *base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/late_failing_fs-XXXXXX";
    // Replaces the X's in name itself and creates the file, so tests running side by side get
    // different logs. Only the name is needed, so the descriptor is closed.
    int fd = ::mkstemp(name.data());
    if (fd < 0) return {};
    ::close(fd);
    return name;
}

}  // namespace

fs::path late_failing_fs_program() {
    const char *chosen = std::getenv("LATE_FAILING_FS_PROGRAM");
    if (chosen && *chosen) return chosen;
#ifdef LATE_FAILING_FS_PROGRAM
    return LATE_FAILING_FS_PROGRAM;
#else
    return {};
#endif
}

late_failing_mount::late_failing_mount(fs::path directory, late_failing_options options)
    : directory_(std::move(directory)) {
    fs::path program = late_failing_fs_program();
    if (program.empty()) {
        why_not_ = "late_failing_fs was not built: libfuse3-dev and pkg-config were missing when "
                   "the build was configured (./build.sh test installs them as root; configure the "
                   "build tree again after installing)";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = std::string("/dev/fuse cannot be opened here (") + std::strerror(errno) +
                   "): no FUSE in this system or container";
        return;
    }
    fs::path log = fresh_log();
    std::vector<std::string> words = {program.string(), "--fail=" + options.fail,
                                      "--error=" + options.error};
    if (!options.hard_links) words.push_back("--no-hard-links");
    // The directory is both SOURCE and MOUNTPOINT. With -f the program stays in the foreground, so
    // the spawned pid is the filesystem's own process and waitpid can tell when it ends.
    for (const char *word : {directory_.c_str(), directory_.c_str(), "-f"}) words.push_back(word);
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_APPEND, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Taken before the spawn: later the mount might already be up, and the loop below would see no
    // change.
    dev_t before = device_of(directory_);
    pid_t child;
    int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        why_not_ = "cannot start " + program.string() + ": " + std::strerror(spawned);
        fs::remove(log);
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (device_of(directory_) != before) {
            daemon_ = child;
            break;
        }
        int status = 0;
        // With WNOHANG, 0 means still running. The child's pid means it ended without a mount and
        // is already reaped, so daemon_ stays -1.
        if (::waitpid(child, &status, WNOHANG) == child) {
            why_not_ = "late_failing_fs could not mount " + directory_.string() + ": " + text_of(log);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            why_not_ = "late_failing_fs did not mount " + directory_.string() + " within 10 s: " +
                       text_of(log);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only the name goes: a running daemon keeps its open descriptors to the log.
    fs::remove(log);
}

late_failing_mount::~late_failing_mount() { unmount(); }

bool late_failing_mount::unmount() {
    if (daemon_ <= 0) return false;
    pid_t child = daemon_;
    // Cleared first, so a second call, such as the destructor's after a test's own, returns false
    // at once.
    daemon_ = -1;
    fs::path log = fresh_log();
    bool done = ::geteuid() == 0 ? ::umount2(directory_.c_str(), 0) == 0 : false;
    if (!done) done = run_and_wait({"fusermount3", "-u", directory_.string()}, log) == 0;
    // Busy (a test failed with a file still open): out of sight now, gone
    // once that file is closed.
    if (!done && ::geteuid() == 0) done = ::umount2(directory_.c_str(), MNT_DETACH) == 0;
    if (!done) done = run_and_wait({"fusermount3", "-u", "-z", directory_.string()}, log) == 0;
    fs::remove(log);
    auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    // After a lazy unmount the process ends only when the last open file is closed. One that
    // outlasts patience is killed, and the result is false even if the unmount itself worked.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done;
}

}  // namespace test_support
