#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "replace_file.hpp"
#include "runtime_test_support.hpp"
#include "temporary_file.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::read_file;
using test_support::scratch_directory;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path &directory) {
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(directory))
        names.push_back(item.path().filename().string());
    return names;
}

}  // namespace

// Where the filesystem has no unnamed temporary files, a named one is put in
// place the same way and leaves nothing behind; an unnamed one is linked by
// its descriptor or, where the kernel refuses that, through /proc.
TEST(Temporaries, NamedAndUnnamedArePutInPlaceWithoutLeftovers) {
    scratch_directory scratch;
    descriptor dir(::open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.is_open());
    const unsigned char bytes[] = {'n', 'e', 'w'};
    enum class kind { named, by_descriptor, through_proc };
    for (kind way : {kind::named, kind::by_descriptor, kind::through_proc}) {
#ifndef QUENNATE_RUNTIME_LINUX_EXTRAS
        if (way != kind::named) continue;  // no unnamed files without Linux's extras
#endif
        if (way != kind::named && ::access("/proc/self/fd", X_OK) != 0) continue;  // none without /proc
        for (bool target_missing : {true, false}) {
            SCOPED_TRACE(std::string(way == kind::named           ? "named"
                                     : way == kind::by_descriptor ? "unnamed, by descriptor"
                                                                  : "unnamed, through /proc") +
                         (target_missing ? ", target missing" : ", target there"));
            if (!target_missing) write_file(scratch / "target", "old", rw_owner);
            linking linked;
            linked.by_proc = way == kind::through_proc;
            temporary_file temporary;
            if (way == kind::named)
                temporary.file = descriptor(
                    open_named_temporary(dir.get(), unit_temporary_prefix, O_WRONLY, temporary.name));
            else
                temporary.file = descriptor(open_unnamed_temporary(dir.get(), O_WRONLY));
            ASSERT_TRUE(temporary.file.is_open()) << std::strerror(errno);
            EXPECT_EQ(temporary.name[0] == '\0', way != kind::named);
            ASSERT_TRUE(write_all(temporary.file.get(), bytes, sizeof bytes));
            EXPECT_EQ(put_in_place(linked, dir.get(), unit_temporary_prefix, temporary, "target",
                                   target_missing),
                      0);
            EXPECT_STREQ(temporary.name, "");
            EXPECT_EQ(read_file(scratch / "target"), "new");
            EXPECT_EQ(names_in(scratch.path), std::vector<std::string>{"target"});
            fs::remove(scratch / "target");
        }
    }
}

// The names a kill may leave are the prefix and six letters, which the
// generator's walk recognises to leave them out.
TEST(Temporaries, NamesAreThePrefixAndSixLetters) {
    char name[temporary_name_room];
    for (unsigned attempt = 0; attempt < 50; ++attempt) {
        temporary_name(".quennate-out-", attempt, name);
        EXPECT_TRUE(is_temporary_name(name, std::strlen(name), ".quennate-out-")) << name;
        EXPECT_FALSE(is_temporary_name(name, std::strlen(name), ".quennate-")) << name;
        for (const char *letter = name + 14; *letter; ++letter)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(*letter))) << name;
    }
    EXPECT_FALSE(is_temporary_name(".quennate-out-abcde", 19, ".quennate-out-"));
    EXPECT_FALSE(is_temporary_name(".quennate-out-abcdefg", 21, ".quennate-out-"));
}

// A unit's named temporary is held while it is open: a sweep keeps it, and
// removes it once nobody holds it (its run gone). Only a regular file of the
// temporaries' form counts; a link is never followed.
TEST(Temporaries, ASweepRemovesANamedTemporaryOnlyOnceNobodyHoldsIt) {
    scratch_directory scratch;
    descriptor dir(::open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.is_open());
    char name[temporary_name_room] = "";
    descriptor held(open_held_named_temporary(dir.get(), unit_temporary_prefix, O_WRONLY, name));
    ASSERT_TRUE(held.is_open()) << std::strerror(errno);
    EXPECT_TRUE(is_temporary_name(name, std::strlen(name), unit_temporary_prefix)) << name;
    EXPECT_EQ(remove_if_stale(dir.get(), name), temporary_found::kept);
    EXPECT_EQ(names_in(scratch.path), std::vector<std::string>{name});
    held.reset();
    EXPECT_EQ(remove_if_stale(dir.get(), name), temporary_found::removed);
    EXPECT_TRUE(names_in(scratch.path).empty());

    write_file(scratch / "outside", "outside", rw_owner);
    fs::create_symlink(scratch / "outside", scratch / ".quennate-linked");
    EXPECT_EQ(remove_if_stale(dir.get(), ".quennate-linked"), temporary_found::not_a_file);
    EXPECT_EQ(remove_if_stale(dir.get(), ".quennate-absent"), temporary_found::kept);
    EXPECT_EQ(read_file(scratch / "outside"), "outside");
}
