/*
 * Runs real shell commands through execute_command and checks what comes back: the captured
 * standard output and the success flag. A table of commands drives the first test through exit
 * codes, signals, output longer than one read and zero bytes. The other tests each isolate one
 * promise, such as binary output, untouched standard error or a pipe that cannot be opened. Where
 * a stream matters, googletest's capture is opened before the call and read after it.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "test_support.hpp"

namespace {

// The expected output is a std::string, not a C string, because some cases contain zero bytes,
// which would cut a C string short.
struct command_case {
    const char *name;
    std::string command;
    std::string expected_output;
    bool expected_success;
};

// The 300-byte cases need three reads of the 128-byte buffer: 128, 128 and 44. SIGHUP is signal 1,
// so its wait status has an exit-code byte of 0, and only the WIFEXITED check keeps it from
// passing as success.
std::vector<command_case> command_cases() {
    return {
        {"exit 0 with no output", "true", "", true},
        {"exit 1", "exit 1", "", false},
        {"other non-zero exit code", "echo partial; exit 42", "partial\n", false},
        {"two letters and a newline", "echo hi", "hi\n", true},
        {"several lines", "printf 'one\\ntwo\\nthree'", "one\ntwo\nthree", true},
        {"line longer than the read buffer", "head -c 300 /dev/zero | tr '\\0' x; echo",
         std::string(300, 'x') + "\n", true},
        {"standard error only", "echo oops >&2", "", true},
        {"killed by a signal", "echo before; kill -9 $$", "before\n", false},
        {"killed by a signal whose number looks like success", "kill -s HUP $$", "", false},
        {"program that cannot be started", "/nonexistent/quennate_program", "", false},
        {"shell syntax: cd and &&", "cd / && pwd", "/\n", true},
        {"a zero byte and what follows it", "printf 'ab\\000cd\\nef\\n'",
         std::string("ab\0cd\nef\n", 9), true},
        {"zero bytes only, more than the read buffer", "head -c 300 /dev/zero",
         std::string(300, '\0'), true},
    };
}

TEST(ExecuteCommand, GivesOutputAndResultForEachKindOfCommand) {
    for (const command_case &item : command_cases()) {
        SCOPED_TRACE(item.name);
        // Cases that print nothing expect "", so this text shows that a started command clears the
        // old output.
        std::string output = "stale text from an earlier command";
        // Keeps the shell's own complaints, such as the one for a missing program, out of the test
        // log; the text is dropped.
        testing::internal::CaptureStderr();
        const bool success = execute_command(item.command, output);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(output, item.expected_output);
        EXPECT_EQ(success, item.expected_success);
    }
}

// Every byte value, at every offset within the read buffer, over many reads.
TEST(ExecuteCommand, KeepsEveryByteOfBinaryOutput) {
    test_support::scratch_directory scratch;
    const std::string bytes = test_support::random_bytes(100000, 11);
    test_support::write_file(scratch / "data", bytes, std::filesystem::perms::owner_read);
    std::string output;
    EXPECT_TRUE(execute_command("cat " + test_support::shell_quoted((scratch / "data").string()),
                                output));
    EXPECT_EQ(output.size(), bytes.size());
    // A plain comparison, so that a failure does not print 100000 binary bytes.
    EXPECT_TRUE(output == bytes);
}

// popen redirects only standard output, so the command inherits standard error from this process,
// where the capture finds it.
TEST(ExecuteCommand, LeavesStandardErrorToTheCaller) {
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(execute_command("echo oops >&2", output));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "oops\n");
    EXPECT_EQ(output, "");
}

TEST(ExecuteCommand, PrintsNothingItself) {
    std::string output;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    execute_command("echo captured; exit 3", output);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// With no descriptor left for the pipe the shell cannot be started at all.
TEST(ExecuteCommand, KeepsPreviousOutputWhenTheCommandCannotBeStarted) {
    rlimit original_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original_limit), 0);
    rlimit low_limit = original_limit;
    // Only the soft limit drops, so it can be raised again without privileges, and few opens are
    // needed to reach it.
    low_limit.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low_limit), 0);
    std::vector<int> fillers;
    // Opens until the first failure, when no descriptor below 64 is free and popen cannot make its
    // pipe.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);

    std::string output = "previous";
    const bool success = execute_command("echo never", output);

    // Descriptors and limit are given back before the expectations, so that reporting and later
    // tests can open files again.
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original_limit), 0);
    EXPECT_FALSE(success);
    EXPECT_EQ(output, "previous");
}

}  // namespace
