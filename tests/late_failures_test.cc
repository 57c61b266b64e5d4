// Failures that come late or from anywhere: a filesystem that takes every
// write and reports the failure only when the file is closed (NFS on a full
// server does), and memory running out at any allocation of a recreation.
// Whatever stood at the entry's name stays, nothing is put in place, and no
// temporary file is left behind. The filesystem is late_failing_fs, mounted
// over the test's directory; where FUSE is not to be had, the cases skip,
// saying why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "generator.hpp"
#include "late_failing_mount.hpp"
#include "runtime.hpp"
#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace test_support;
using namespace runtime_test;

// Allocations as this program makes them, so that the n-th from a moment
// on can be made to fail.
namespace {
long allocations_before_failure = -1;  // -1: none fails
}  // namespace

// g++ takes free() of what this operator new returns for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) --allocations_before_failure;
    if (void *memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

// The temporaries the runtime may leave below root.
std::vector<std::string> temporaries_below(const fs::path &root) {
    std::vector<std::string> found;
    for (const auto &item : fs::recursive_directory_iterator(root))
        if (item.path().filename().string().rfind(".quennate-", 0) == 0)
            found.push_back(item.path().string());
    return found;
}

// sub/file.bin of 1,000 bytes, then keep.txt, already right. The first
// entry is written before anything is compared, as in a first run.
struct two_entries {
    std::string keep = "keep\n", fresh = random_bytes(1000, 21);
    std::string keep_text = quennate::base64_encoded(keep),
                fresh_text = quennate::base64_encoded(fresh);
    test_table table{
        {"sub/file.bin", fresh_text.c_str(), fresh_text.size(), fresh_text.size() * 3 / 4,
         runtime_test::hash_of(fresh), 0640},
        {"keep.txt", keep_text.c_str(), keep_text.size(), keep_text.size() * 3 / 4, runtime_test::hash_of(keep),
         0644},
    };
};

// What stands at sub/file.bin before the run, arranged below dir.
struct arrangement {
    const char *what;
    std::function<void(const fs::path &dir, const two_entries &entries)> arrange;
};

const arrangement arrangements[] = {
    {"missing, and its directory", [](const fs::path &, const two_entries &) {}},
    {"missing", [](const fs::path &dir, const two_entries &) { fs::create_directories(dir / "sub"); }},
    {"5,100 bytes of other content",
     [](const fs::path &dir, const two_entries &) {
         write_file(dir / "sub" / "file.bin", random_bytes(5100, 22), rw_owner);
     }},
    // Where the group may write, the bits are set on a new file.
    {"the right bytes with other bits, in a directory the group may write",
     [](const fs::path &dir, const two_entries &entries) {
         write_file(dir / "sub" / "file.bin", entries.fresh, rw_owner);
         fs::permissions(dir / "sub", fs::perms::group_write, fs::perm_options::add);
     }},
};

// Every file below dir with its bytes, bits and inode; not the directories,
// which the walk makes on its way to a file and leaves.
std::vector<std::string> files_below(const fs::path &dir) {
    std::vector<std::string> files;
    for (const auto &item : fs::recursive_directory_iterator(dir)) {
        struct stat info {};
        EXPECT_EQ(::lstat(item.path().c_str(), &info), 0);
        if (S_ISDIR(info.st_mode)) continue;
        std::string line = item.path().lexically_relative(dir).string() + " " +
                           std::to_string(info.st_mode) + " " + std::to_string(info.st_ino);
        if (S_ISREG(info.st_mode)) line += " " + std::to_string(std::hash<std::string>{}(read_file(item.path())));
        files.push_back(line);
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(LateWriteErrors, NeverReplaceWhatWasThere) {
    const two_entries entries;
    for (const char *error_name : {"ENOSPC", "EIO", "EDQUOT"}) {
        for (const arrangement &a : arrangements) {
            SCOPED_TRACE(std::string(a.what) + ", " + error_name);
            scratch_directory scratch;
            fs::path dir = scratch / "dir";
            write_file(dir / "keep.txt", entries.keep, rw_owner | fs::perms::group_read | fs::perms::others_read);
            a.arrange(dir, entries);
            std::vector<std::string> before = files_below(dir);
            late_failing_options options;
            options.error = error_name;
            late_failing_mount mount(dir, options);
            if (!mount.mounted()) GTEST_SKIP() << mount.why_not();

            std::string output = printed_by([&] {
                try {
                    quennate_runtime::recreate(dir.string(), entries.table);
                    ADD_FAILURE() << "no error raised";
                } catch (const fs::filesystem_error &error) {
                    EXPECT_EQ(error.path1(), dir / "sub" / "file.bin") << error.what();
                    EXPECT_NE(std::string(error.what())
                                  .find("cannot write the file: the filesystem reported it when "
                                        "the file was closed"),
                              std::string::npos)
                        << error.what();
                    EXPECT_EQ(error.code().value(), std::string(error_name) == "EIO" ? EIO
                                                    : std::string(error_name) == "ENOSPC" ? ENOSPC
                                                                                          : EDQUOT);
                }
            });
            EXPECT_EQ(output, "");
            EXPECT_EQ(files_below(dir), before);
            ASSERT_TRUE(mount.unmount());
            EXPECT_EQ(files_below(dir), before);
            EXPECT_EQ(temporaries_below(dir), std::vector<std::string>{});
        }
    }
}

// The same filesystem when nothing fails: its temporaries are named (it has
// no unnamed ones), and the run leaves none of them.
TEST(LateWriteErrors, WithoutAFailureTheFilesArePutInPlace) {
    const two_entries entries;
    for (const arrangement &a : arrangements) {
        SCOPED_TRACE(a.what);
        scratch_directory scratch;
        fs::path dir = scratch / "dir";
        write_file(dir / "keep.txt", entries.keep, rw_owner | fs::perms::group_read | fs::perms::others_read);
        a.arrange(dir, entries);
        late_failing_options options;
        options.fail = "";
        late_failing_mount mount(dir, options);
        if (!mount.mounted()) GTEST_SKIP() << mount.why_not();
        bool changed = false;
        printed_by([&] { changed = quennate_runtime::recreate(dir.string(), entries.table); });
        EXPECT_TRUE(changed);
        EXPECT_TRUE(quennate_runtime::verify(dir.string(), entries.table));
        ASSERT_TRUE(mount.unmount());
        EXPECT_TRUE(read_file(dir / "sub" / "file.bin") == entries.fresh);
        EXPECT_EQ(permissions_of(dir / "sub" / "file.bin"), static_cast<fs::perms>(0640));
        EXPECT_EQ(temporaries_below(dir), std::vector<std::string>{});
    }
}

// Each allocation of a recreation made to fail in turn, on a filesystem
// whose temporaries have names: std::bad_alloc comes out, and no temporary
// stays behind, whichever allocation it was.
TEST(OutOfMemory, LeavesNoTemporaryBehindWhicheverAllocationFails) {
    const two_entries entries;
    for (const arrangement &a : arrangements) {
        SCOPED_TRACE(a.what);
        scratch_directory scratch;
        fs::path dir = scratch / "dir";
        fs::create_directories(dir);
        late_failing_options options;
        options.fail = "";
        late_failing_mount mount(dir, options);
        if (!mount.mounted()) GTEST_SKIP() << mount.why_not();
        bool finished = false;
        long failed = 0;
        for (long n = 0; !finished && n < 5000; ++n) {
            for (const auto &item : fs::directory_iterator(dir)) remove_tree(item.path());
            write_file(dir / "keep.txt", entries.keep,
                       rw_owner | fs::perms::group_read | fs::perms::others_read);
            a.arrange(dir, entries);
            std::vector<std::string> before = files_below(dir);
            try {
                printed_by([&] {
                    allocations_before_failure = n;
                    quennate_runtime::recreate(dir.string(), entries.table);
                    finished = allocations_before_failure > 0;  // none was made to fail
                    allocations_before_failure = -1;
                });
            } catch (const std::bad_alloc &) {
                ++failed;
            }
            allocations_before_failure = -1;
            EXPECT_EQ(temporaries_below(dir), std::vector<std::string>{}) << "allocation " << n;
            EXPECT_EQ(read_file(dir / "keep.txt"), entries.keep);
            // Old or new, never a mix: changed means the new file.
            if (files_below(dir) != before) {
                EXPECT_TRUE(read_file(dir / "sub" / "file.bin") == entries.fresh) << "allocation " << n;
            }
        }
        EXPECT_TRUE(finished) << "the run never got through all its allocations";
        EXPECT_GT(failed, 0);
        ASSERT_TRUE(mount.unmount());
        EXPECT_EQ(temporaries_below(dir), std::vector<std::string>{});
    }
}

}  // namespace
