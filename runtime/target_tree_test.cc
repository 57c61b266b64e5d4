#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "runtime.hpp"

#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::permissions_of;
using test_support::read_file;
using test_support::scratch_directory;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// levels directories of one letter each, as a path with a slash after each.
std::string levels_of(const char *letter, int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i) (path += letter) += '/';
    return path;
}

}  // namespace

// A tree far deeper than the descriptors the process may open: only the
// deepest few directories of the walk stay open, the rest are opened again,
// relative to the nearest one open, when an entry goes back up and down.
TEST(DeepTrees, AreNotBoundByTheDescriptorLimit) {
    scratch_directory scratch;
    const std::string deep = levels_of("d", 300), half = levels_of("d", 150);
    const std::string a = deep + "a.txt", b = half + levels_of("e", 100) + "b.txt",
                      c = deep + "c.txt", empty = half + levels_of("e", 120) + "empty",
                      d = levels_of("d", 40) + "d.txt";
    // x, then the nine bytes of test2.bin, then x again, in walk order that
    // leaves the deep chain, goes back into it and leaves it once more.
    const test_table entries{
        {a.c_str(), "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
        {b.c_str(), "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
        {empty.c_str(), nullptr, 0, 0, 0, 0},
        {c.c_str(), "eA==", 4, 3, 0xaf63f54c86021707ull, 0640},
        {d.c_str(), "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
        {"top.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
    };
    const std::string dir = (scratch / "dir").string();
    // dir's own, a dozen for the walk, and none more: the tree is 300 deep.
    const rlim_t limit = static_cast<rlim_t>(highest_open_descriptor()) + 1 + 12;
    ASSERT_LT(limit, 300u);
    std::string output;
    bool changed = false, intact = false, again = true;
    {
        descriptor_limit lowered(limit);
        output = printed_by([&] { changed = recreate(dir, entries); });
        intact = verify(dir, entries);
        again = recreate(dir, entries);
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(output,
              "[quennate] \"a.txt\": created\n[quennate] \"b.txt\": created\n"
              "[quennate] \"empty\": created\n[quennate] \"c.txt\": created\n"
              "[quennate] \"d.txt\": created\n[quennate] \"top.txt\": created\n");
    EXPECT_TRUE(intact);
    EXPECT_FALSE(again);
    EXPECT_EQ(read_file(scratch / "dir" / a), "x");
    EXPECT_EQ(read_file(scratch / "dir" / b), test_support::fixture_bytes("test2.bin"));
    EXPECT_EQ(permissions_of(scratch / "dir" / c), static_cast<fs::perms>(0640));
    EXPECT_TRUE(fs::is_directory(scratch / "dir" / empty));

    // Files deep in the chain that differ, found and put right under the limit.
    write_file(scratch / "dir" / a, "y", rw_owner);
    fs::permissions(scratch / "dir" / c, rw_owner);
    fs::remove(scratch / "dir" / b);
    {
        descriptor_limit lowered(limit);
        output = printed_by([&] { changed = recreate(dir, entries); });
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(output,
              "[quennate] \"a.txt\": updated (hash changed)\n[quennate] \"b.txt\": created\n"
              "[quennate] \"c.txt\": updated (permissions changed)\n");
    EXPECT_EQ(read_file(scratch / "dir" / a), "x");
}
