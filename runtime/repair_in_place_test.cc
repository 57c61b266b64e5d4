/*
 * Checks both halves of repairing bits on the file itself: which directories allow it, and whether
 * bits set through a descriptor are confirmed by reading them back. The first test runs a whole
 * recreation in a directory of each mode and tells a repair from a rewrite by the inode number,
 * since the printed line is the same for both. The second calls the bit-setting function directly,
 * on an open file and then on a bad descriptor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime.hpp"

#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::fixture_bytes;
using test_support::permissions_of;
using test_support::read_file;
using test_support::scratch_directory;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

bool names_only_ours_in(const fs::path &directory) {
    descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(dir.is_open());
    return names_only_ours(dir.get());
}

}  // namespace

// Bits are changed on the file itself only where nobody but the running user
// can add a name for it or take this one away; anywhere else the file is
// written anew, which leaves whatever else shares its inode alone. The line
// is the same either way.
TEST(RepairInPlace, OnlyWhereNoOneElseCanChangeTheDirectorysNames) {
    struct {
        const char *what;
        mode_t directory_mode;
        // Expected both from the directory check and from the inode comparison after the
        // recreation. It is true where mode & 022 is 0: 01755 passes despite its sticky bit, while
        // 0703 leaves 02 and fails.
        bool in_place;
    } cases[] = {
        {"own directory, only the owner may write", 0700, true},
        {"own directory, others may read and search", 0755, true},
        {"own directory, the group may write", 0770, false},
        {"own directory, others may write", 0703, false},
        {"own sticky directory everyone may write", 01777, false},
        {"own sticky directory only the owner may write", 01755, true},
    };
    const std::string content = fixture_bytes("test1.txt");
    const fs::perms wanted = rw_owner;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        fs::path directory = scratch / "dir", target = directory / "test1.txt";
        // Same bytes but 0644 against the wanted 0600, so the bits alone call for work.
        write_file(target, content, rw_owner | fs::perms::group_read | fs::perms::others_read);
        ASSERT_EQ(::chmod(directory.c_str(), c.directory_mode), 0);
        EXPECT_EQ(names_only_ours_in(directory), c.in_place);
        ino_t before = inode_of(target);

        std::string output = printed_by([&] {
            EXPECT_TRUE(_recreate_file_(target, hash_of(content), wanted, data_of(content),
                                        content.size()));
        });
        EXPECT_EQ(output, "[quennate] \"test1.txt\": updated (permissions changed)\n");
        EXPECT_EQ(permissions_of(target), wanted);
        EXPECT_EQ(read_file(target), content);
        // A rewrite makes its temporary while the old file still holds its inode, so the new file
        // cannot have the same number.
        EXPECT_EQ(inode_of(target) == before, c.in_place);
        std::vector<std::string> names;
        for (const auto &item : fs::directory_iterator(directory))
            names.push_back(item.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"test1.txt"});
        // With bytes and bits now matching, a second run must change nothing and stay silent.
        output = printed_by([&] {
            EXPECT_FALSE(_recreate_file_(target, hash_of(content), wanted, data_of(content),
                                         content.size()));
        });
        EXPECT_EQ(output, "");
        ::chmod(directory.c_str(), 0700);
    }
}

// Bits set on a file are read back from it: what the system kept is what
// counts.
TEST(RepairInPlace, BitsAreReadBackAfterTheyAreSet) {
    scratch_directory scratch;
    write_file(scratch / "f", "x", rw_owner);
    // Read-only is enough, as fchmod asks for ownership, not write access. Opened once before the
    // loop, the descriptor also outlasts modes such as 0 that would refuse a new open.
    descriptor file(::open((scratch / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.is_open());
    for (mode_t bits : {0600u, 0644u, 04755u, 01700u, 0u}) {
        mode_t got = 0;
        EXPECT_EQ(set_permissions_exactly(file.get(), bits, got), 0) << std::oct << bits;
        EXPECT_EQ(got, bits);
        EXPECT_EQ(static_cast<mode_t>(permissions_of(scratch / "f")), bits);
    }
    mode_t got = 0;
    // repaired_in_place puts the old bits back only when got differs from the request, so a call
    // that fails outright must leave got equal to it.
    EXPECT_EQ(set_permissions_exactly(-1, 0600, got), EBADF);
    EXPECT_EQ(got, 0600u) << "got is only other bits when bits came out other";
}
