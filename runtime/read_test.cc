#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generator.hpp"
#include "restore.hpp"
#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::fixture_bytes;
using test_support::random_bytes;

namespace {

struct listed_file {
    std::string path;
    std::uint64_t size;
    unsigned permissions;
};

// small.txt, sub dir/test2.bin, then a recorded empty directory deep/empty.
const test_table tree_entries{
    {"small.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
    {"sub dir/test2.bin", "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
    {"deep/empty", nullptr, 0, 0, 0, 0},
};

}  // namespace

TEST(ListAndReadEntries, GiveTheFilesAndSkipRecordedDirectories) {
    std::vector<listed_file> files = list_entries<listed_file>(tree_entries);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "small.txt");
    EXPECT_EQ(files[0].size, 1u);
    EXPECT_EQ(files[0].permissions, 0600u);
    EXPECT_EQ(files[1].path, "sub dir/test2.bin");
    EXPECT_EQ(files[1].size, 9u);
    EXPECT_EQ(files[1].permissions, 0700u);

    std::string content = "untouched";
    EXPECT_TRUE(read_entry(tree_entries, "sub dir/test2.bin", content));
    EXPECT_EQ(content, fixture_bytes("test2.bin"));
    EXPECT_TRUE(read_entry(tree_entries, "small.txt", content));
    EXPECT_EQ(content, "x");
    for (const char *absent : {"deep/empty", "deep", "missing", "sub dir", ""}) {
        content = "untouched";
        EXPECT_FALSE(read_entry(tree_entries, absent, content)) << absent;
        EXPECT_EQ(content, "untouched") << absent;
    }
}

// Reading goes through the text a piece at a time: text with line breaks,
// and an entry longer than many pieces, still come back byte for byte.
TEST(ListAndReadEntries, ReadGivesTheTrueBytesOfAnyText) {
    std::string short_data = random_bytes(1000, 11), clean = quennate::base64_encoded(short_data),
                wrapped;
    for (std::size_t i = 0; i < clean.size(); i += 76) wrapped += clean.substr(i, 76) + "\r\n";
    std::string long_data = random_bytes(3 * 1024 * 1024 + 7, 12),
                long_text = quennate::base64_encoded(long_data);
    const test_table entries{
        {"wrapped", wrapped.c_str(), wrapped.size(), wrapped.size() * 3 / 4, hash_of(short_data), 0644},
        {"long", long_text.c_str(), long_text.size(), long_text.size() * 3 / 4, hash_of(long_data), 0600},
    };
    std::string content;
    EXPECT_TRUE(read_entry(entries, "wrapped", content));
    EXPECT_TRUE(content == short_data);
    EXPECT_TRUE(read_entry(entries, "long", content));
    EXPECT_TRUE(content == long_data);
}
