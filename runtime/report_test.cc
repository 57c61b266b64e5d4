#include <gtest/gtest.h>

#include <string>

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
