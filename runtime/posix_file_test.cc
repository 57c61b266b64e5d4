/*
 * Closes standard streams and checks that the runtime's descriptors stay off their numbers. The
 * first test frees only 0, opens a directory and puts stdin back before judging. The second frees
 * all three in a forked child, so the test runner keeps its own, and the parent then compares the
 * recreated files with their source bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "generator.hpp"
#include "runtime.hpp"

#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::random_bytes;
using test_support::read_file;
using test_support::scratch_directory;
namespace fs = std::filesystem;

// Every descriptor the runtime opens is moved above the standard streams.
TEST(Descriptors, AreNeverTheStandardStreams) {
    scratch_directory scratch;
    int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 3);
    ::close(0);
    // openat takes the lowest free number, here 0, so this goes through above_standard_streams,
    // which copies it to 3 or higher and closes 0.
    int fd = open_descriptor(AT_FDCWD, scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int stdin_after = ::fcntl(0, F_GETFD);
    ASSERT_EQ(::dup2(saved, 0), 0);
    ::close(saved);
    EXPECT_GE(fd, 3);
    EXPECT_EQ(stdin_after, -1) << "the descriptor moved away left 0 open";
    EXPECT_GE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 1);
    ::close(fd);
}

// A caller that closed 0, 1 and 2 (a daemon does) and writes to them from
// another thread while files are recreated: none of its writes may land in a
// file, which they would if a file being written took one of those numbers.
TEST(Descriptors, WritesToClosedStandardStreamsNeverLandInAFile) {
    scratch_directory scratch;
    std::vector<std::string> paths, data, texts;
    for (int i = 0; i < 400; ++i) {
        paths.push_back((i % 2 ? "sub/f" : "f") + std::to_string(i) + ".bin");
        data.push_back(random_bytes(8 << 10, static_cast<unsigned>(i)));
        texts.push_back(quennate::base64_encoded(data.back()));
    }
    // Rows point into paths and texts, so both are filled first: a later push_back could move the
    // strings. 8192 bytes make 10924 characters of text, and 10924 * 3 / 4 = 8193 is room for the
    // decoded bytes, one more than their exact size.
    std::vector<test_entry> rows;
    for (std::size_t i = 0; i < paths.size(); ++i)
        rows.push_back({paths[i].c_str(), texts[i].c_str(), texts[i].size(), texts[i].size() * 3 / 4,
                        hash_of(data[i]), 0640});
    const test_table table(rows);
    const std::string dir = (scratch / "dir").string();

    std::fflush(stdout);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        std::atomic<bool> done{false};
        std::thread foreign([&] {
            static const char line[] = "foreign line\n";
            // While a number is free its write just fails, which is ignored; the line lands only
            // if a file holds that number at that moment.
            while (!done.load())
                for (int fd = 0; fd < 3; ++fd) (void)!::write(fd, line, sizeof line - 1);
        });
        int status = 0;
        try {
            if (!recreate(dir, table)) status = 2;
        } catch (...) {
            // An exception leaving this block would destroy a thread not yet joined and so end the
            // child by std::terminate, hiding the cause; 3 tells it from recreate's false, 2.
            status = 3;
        }
        done = true;
        foreign.join();
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> spoilt;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (read_file(scratch / "dir" / paths[i]) != data[i]) spoilt.push_back(paths[i]);
    EXPECT_EQ(spoilt, std::vector<std::string>{});
    EXPECT_TRUE(verify(dir, table));
}
