#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "report.hpp"

#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
namespace fs = std::filesystem;

namespace {

// The line the runtime prints for name, as restore lines are written. A NUL
// cannot reach the runtime in a name, so the name ends at the first one.
std::string quoted_line_of(const std::string &name) {
    return printed_by([&] { report(name.c_str(), "created", false); });
}

}  // namespace

TEST(QuotedName, EscapesQuotesBackslashesAndControlCharacters) {
    struct {
        std::string name;
        std::string quoted;
    } cases[] = {
        {"test1.txt", "\"test1.txt\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"", "\"\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"tab\there\r", "\"tab\\there\\r\""},
        {"bell\a", "\"bell\\x07\""},
        {"esc\x1b del\x7f us\x1f", "\"esc\\x1b del\\x7f us\\x1f\""},
        {"caf\xc3\xa9 \x80\xff ~", "\"caf\xc3\xa9 \x80\xff ~\""},  // other bytes as they are
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quoted_line_of(c.name), "[quennate] " + c.quoted + ": created\n");
    }
    // Longer than the line is put together in, escapes included.
    std::string long_name(300, '"'), expected = "[quennate] \"";
    for (std::size_t i = 0; i < long_name.size(); ++i) expected += "\\\"";
    EXPECT_EQ(quoted_line_of(long_name), expected + "\": created\n");
}

// Each restore line goes out whole in one write(), however long its name,
// so that lines from several threads (or processes sharing a pipe) never
// mix; short lines share writes, up to what a pipe keeps whole. Standard
// output is a packet socket here, which keeps each write apart.
TEST(RestoreLines, EachIsWholeInOneWriteEvenFromManyThreads) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const std::vector<std::string> names = {"short.txt", std::string(300, '"'),
                                            std::string(1000, '\x01'), "tab\there"};
    std::vector<std::string> lines;
    for (const std::string &name : names) lines.push_back(quoted_line_of(name));
    std::vector<std::string> packets;
    std::thread reader([&] {
        std::vector<char> packet(1 << 16);
        for (ssize_t got; (got = ::recv(pair[1], packet.data(), packet.size(), 0)) > 0;)
            packets.emplace_back(packet.data(), static_cast<std::size_t>(got));
    });
    std::fflush(stdout);
    int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(pair[0], 1), 1);
    ::close(pair[0]);
    constexpr int threads = 4, rounds = 50;
    {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&] {
                for (int round = 0; round < rounds; ++round)
                    for (const std::string &name : names) report(name.c_str(), "created", false);
            });
        for (std::thread &writer : writers) writer.join();
    }
    std::fflush(stdout);  // as a walk does when it ends
    ::dup2(saved, 1);  // the last end of the socket's writing side goes
    ::close(saved);
    reader.join();
    ::close(pair[1]);
    std::map<std::string, int> seen;
    for (const std::string &packet : packets) {
        EXPECT_TRUE(!packet.empty() && packet.back() == '\n') << "a packet ending in part of a line";
        EXPECT_LE(packet.size(), std::max<std::size_t>(whole_write_bytes, lines[2].size()));
        for (std::size_t at = 0, end; at < packet.size(); at = end + 1) {
            end = packet.find('\n', at);
            if (end == std::string::npos) end = packet.size() - 1;
            ++seen[packet.substr(at, end + 1 - at)];
        }
    }
    for (const std::string &line : lines) EXPECT_EQ(seen[line], threads * rounds) << line.size();
    EXPECT_EQ(seen.size(), lines.size()) << "a packet holding part of a line";
    EXPECT_LT(packets.size(), threads * rounds * names.size()) << "each line in a write of its own";
}
