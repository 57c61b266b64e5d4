#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup.hpp"
#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::read_file;
using test_support::scratch_directory;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> sorted_names_in(const fs::path &directory) {
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(directory)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Where a file cannot be linked by its descriptor, its backup is linked by
// name: the new name holds the inode that stood there, and what is not a
// regular file (a link, whose target must never be backed up; a directory;
// nothing) gets no backup and leaves nothing behind.
TEST(Backups, LinkedByNameTheBackupIsTheInodeThatStoodThere) {
    scratch_directory scratch;
    descriptor dir(::open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.is_open());
    write_file(scratch / "outside", "outside", static_cast<fs::perms>(0600));
    struct case_ {
        const char *what;
        bool backed_up;
    };
    for (const case_ &c : {case_{"file", true}, case_{"link", false}, case_{"directory", false},
                           case_{"missing", false}}) {
        SCOPED_TRACE(c.what);
        const fs::path at = scratch / "name";
        if (std::strcmp(c.what, "file") == 0) write_file(at, "old bytes", static_cast<fs::perms>(0400));
        if (std::strcmp(c.what, "link") == 0) fs::create_symlink(scratch / "outside", at);
        if (std::strcmp(c.what, "directory") == 0) fs::create_directory(at);
        const ino_t before = std::strcmp(c.what, "missing") == 0 ? 0 : inode_of(at);
        const char *call = nullptr;
        char temporary[temporary_name_room] = "unset";
        EXPECT_EQ(link_old_inode_by_name(dir.get(), "name", unit_temporary_prefix, temporary, call), 0) << call;
        std::vector<std::string> expected{"outside"};
        if (std::strcmp(c.what, "missing") != 0) expected.push_back("name");
        if (c.backed_up) {
            ASSERT_TRUE(is_temporary_name(temporary, std::strlen(temporary), unit_temporary_prefix));
            EXPECT_EQ(read_file(scratch / temporary), "old bytes");
            EXPECT_EQ(inode_of(scratch / temporary), before);
            expected.push_back(temporary);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(sorted_names_in(scratch.path), expected);
            fs::remove(scratch / temporary);
        } else {
            EXPECT_STREQ(temporary, "");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(sorted_names_in(scratch.path), expected) << "a temporary was left";
        }
        EXPECT_EQ(read_file(scratch / "outside"), "outside");
        fs::remove_all(at);
    }
}

// Without Linux's extras every temporary is a named one, whatever the
// kernel offers: the test variant of the runtime built that way runs the
// fallbacks other systems take.
TEST(Platform, WithoutLinuxExtrasTemporariesAreNamed) {
    scratch_directory scratch;
    descriptor dir(::open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.is_open());
    temporary_file temporary;
    ASSERT_TRUE(create_temporary(dir.get(), unit_temporary_prefix, O_WRONLY, temporary));
#ifdef QUENNATE_RUNTIME_LINUX_EXTRAS
    if (::access("/proc/self/fd", X_OK) == 0) {
        EXPECT_STREQ(temporary.name, "") << "an unnamed one was there";
    }
#else
    EXPECT_TRUE(is_temporary_name(temporary.name, std::strlen(temporary.name), unit_temporary_prefix));
    ::unlinkat(dir.get(), temporary.name, 0);
#endif
}
