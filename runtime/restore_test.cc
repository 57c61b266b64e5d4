/*
 * Runs the restore code on real files in scratch directories and checks its answer, the exact
 * lines it prints and what is left on disk. One group drives the operation for bytes in memory
 * through a fixture; the others build small tables of entries and walk them by recreating or
 * verifying. Calls run inside printed_by, which hands back the printed text, so the walk's own
 * result leaves the lambda through a captured variable. Several tests repeat a call and expect
 * false with no output, which shows that the first run left nothing to repair. The final test
 * touches no disk and compares times directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "generator.hpp"
#include "runtime.hpp"
#include "times.hpp"

#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::fixture_bytes;
using test_support::permissions_of;
using test_support::random_bytes;
using test_support::read_file;
using test_support::remove_tree;
using test_support::scratch_directory;
using test_support::tree_image;
using test_support::write_file;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so tests that use the same file name start
// from their own scratch directory and cannot see one another's files.
class RecreateFile : public testing::Test {
protected:
    scratch_directory scratch;
    // The wanted bytes for the whole fixture. The restore operation is given a pointer and a size,
    // so the string has to stay alive and unchanged during a call; as a const member it outlives
    // them.
    const std::string content = fixture_bytes("test1.txt");

    // Inside the fixture's tests this member hides the table walk of the same name. It returns
    // whether something changed and replaces output at each call, so a test has to check the
    // printed lines before it calls again.
    bool recreate(const fs::path &target, fs::perms permissions, std::string &output) {
        bool result = false;
        output = printed_by([&] {
            result = _recreate_file_(target, hash_of(content), permissions, data_of(content),
                                     content.size());
        });
        return result;
    }
};

// The directory part of the target becomes the root of the tree and the file name the path below
// it. That is why the printed line says only nested.txt although three missing directories are
// made on the way.
TEST_F(RecreateFile, CreatesMissingFileAndParentsThenChangesNothing) {
    fs::path target = scratch / "recreated" / "tree" / "subdir" / "nested.txt";
    std::string output;
    EXPECT_TRUE(recreate(target, fs::perms::owner_read, output));
    EXPECT_EQ(output, "[quennate] \"nested.txt\": created\n");
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(permissions_of(target), fs::perms::owner_read);

    // The file now has the right bytes and bits, so the decision is "same" and restore_file
    // returns before it applies or prints anything.
    EXPECT_FALSE(recreate(target, fs::perms::owner_read, output));
    EXPECT_EQ(output, "");
}

TEST_F(RecreateFile, RepairsOnlyPermissionsWhenContentIsRight) {
    fs::path target = scratch / "test1.txt";
    write_file(target, content, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
    // A file put in place of the old one would normally have another inode number. Taking the
    // number before the call lets the last check tell a change of bits in place from a rewrite
    // with the same bytes, which reading the file could not show.
    ino_t inode_before = inode_of(target);
    std::string output;
    EXPECT_TRUE(recreate(target, rw_owner, output));
    EXPECT_EQ(output, "[quennate] \"test1.txt\": updated (permissions changed)\n");
    EXPECT_EQ(permissions_of(target), rw_owner);
    EXPECT_EQ(inode_of(target), inode_before) << "the content was rewritten";
}

// A second name of the file may stand outside the directory (a hard link
// planted by someone who can write there): its bits must not change.
TEST_F(RecreateFile, RepairsTheBitsOfAFileWithOtherNamesWithoutTouchingThem) {
    // Permission bits belong to the inode, which both names share after the hard link is made. A
    // plain chmod through the target would therefore change this file as well.
    fs::path outside = scratch / "outside" / "victim";
    write_file(outside, content, rw_owner);
    fs::path target = scratch / "dir" / "test1.txt";
    fs::create_directories(target.parent_path());
    fs::create_hard_link(outside, target);
    const fs::perms wanted = rw_owner | fs::perms::group_read | fs::perms::others_read;
    std::string output;
    EXPECT_TRUE(recreate(target, wanted, output));
    EXPECT_EQ(output, "[quennate] \"test1.txt\": updated (permissions changed)\n");
    EXPECT_EQ(permissions_of(target), wanted);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(permissions_of(outside), rw_owner);
    // The count was 2 after linking. Going down to 1 shows that the target name now leads to a
    // file of its own, while this one keeps its old inode and bits.
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    EXPECT_FALSE(recreate(target, wanted, output));
}

// Differing content wins over differing bits. The decision holds a single finding, so the row with
// both wrong still gives one line, the one about the hash, and the right bits come with the
// rewritten file.
TEST_F(RecreateFile, RewritesChangedContentAndReportsOnlyTheHash) {
    struct {
        const char *what;
        std::string old_content;
        // The first row has the same size as the wanted content, so a comparison of sizes alone
        // would miss it. The third row has wrong bits too, to show that they add no line of their
        // own.
        fs::perms old_permissions;
    } cases[] = {
        {"same size, right bits", std::string(content.size(), 'z'), rw_owner},
        {"other size, right bits", "Modified content", rw_owner},
        {"other size, wrong bits", "Modified content", fs::perms::owner_all},
        {"empty", "", rw_owner},
    };
    for (const auto &c : cases) {
        fs::path target = scratch / "test1.txt";
        // The rows share one target name. Each row sets both bytes and bits again, because the row
        // before it left the file fully restored.
        write_file(target, c.old_content, c.old_permissions);
        std::string output;
        EXPECT_TRUE(recreate(target, rw_owner, output)) << c.what;
        EXPECT_EQ(output, "[quennate] \"test1.txt\": updated (hash changed)\n") << c.what;
        EXPECT_EQ(read_file(target), content) << c.what;
        EXPECT_EQ(permissions_of(target), rw_owner) << c.what;
    }
}

TEST_F(RecreateFile, KeepsSpecialBitsAndQuotesTheName) {
    // The name holds both characters that the printed line must escape. A quote comes out as a
    // backslash and a quote, and a backslash as two, so the quotes around the name remain the only
    // bare ones.
    fs::path target = scratch / "odd \"name\" \\ here";
    // Together these are 07740 in octal. On Linux a write by an unprivileged process clears the
    // set-user-ID and set-group-ID bits, so they hold only if they are set after the last write.
    // Code that masked the bits with 0777 would lose all three special ones.
    fs::perms bits = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit |
                     fs::perms::owner_all | fs::perms::group_read;
    std::string output;
    EXPECT_TRUE(recreate(target, bits, output));
    EXPECT_EQ(output, "[quennate] \"odd \\\"name\\\" \\\\ here\": created\n");
    EXPECT_EQ(permissions_of(target), bits);
    EXPECT_FALSE(recreate(target, bits, output));
}

// A link where the file goes is replaced by the file; whatever it points to
// is neither read, written nor chmod'ed, and nothing is created there.
TEST_F(RecreateFile, ReplacesASymbolicLinkInsteadOfFollowingIt) {
    struct {
        const char *what;
        std::string link_to;  // relative to the scratch directory, or absolute
    } cases[] = {
        {"link to a file, relative", "../elsewhere/real.txt"},
        {"link to a file, absolute", (scratch / "elsewhere" / "real.txt").string()},
        {"link to a file with the right content", "../elsewhere/right.txt"},
        {"link to a directory", "../elsewhere"},
        {"dangling link", "../elsewhere/new.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path elsewhere = scratch / "elsewhere", link = scratch / "dir" / "link.txt";
        write_file(elsewhere / "real.txt", "old", fs::perms::owner_read);
        write_file(elsewhere / "right.txt", content, fs::perms::owner_all);
        // Taken after both files are written and before the link exists, so that any change made
        // through the link shows up as a difference in this image.
        auto before = tree_image(elsewhere);
        fs::create_directories(link.parent_path());
        // A relative link is resolved from the directory that holds it, here dir, so
        // "../elsewhere" leads to the elsewhere directory beside it.
        fs::create_symlink(c.link_to, link);
        std::string output;
        EXPECT_TRUE(recreate(link, rw_owner, output));
        // A link counts as other content even when right.txt behind it has exactly the wanted
        // bytes, so all five rows give the same line, the dangling one included.
        EXPECT_EQ(output, "[quennate] \"link.txt\": updated (hash changed)\n");
        // symlink_status looks at the name itself. Plain status would follow a link that was left
        // in place and could report a regular file for it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
        EXPECT_EQ(read_file(link), content);
        EXPECT_EQ(permissions_of(link), rw_owner);
        EXPECT_EQ(tree_image(elsewhere), before);
        EXPECT_FALSE(recreate(link, rw_owner, output));
        // The next row creates the link again, and create_symlink fails when the name is already
        // taken, so dir has to go first. Removing elsewhere as well gives each row the same
        // starting files.
        remove_tree(scratch / "dir");
        remove_tree(elsewhere);
    }
}

// Covers both ways of writing, first creating a missing file and then replacing one with other
// content. An exact list of names catches a leftover whatever it is called.
TEST_F(RecreateFile, LeavesNoTemporaryFileBehind) {
    fs::path target = scratch / "a" / "file.bin";
    std::string output;
    recreate(target, rw_owner, output);
    write_file(target, "changed", rw_owner);
    recreate(target, rw_owner, output);
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(target.parent_path()))
        names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
}

// The bits 0400 keep an unprivileged owner from opening the file for writing. Restoring it
// therefore cannot rely on writing into the existing file; putting a new one under its name needs
// write permission only on the directory.
TEST_F(RecreateFile, RestoresAReadOnlyTargetItOwns) {
    fs::path target = scratch / "nested.txt";
    write_file(target, "tampered", fs::perms::owner_read);
    std::string output;
    EXPECT_TRUE(recreate(target, fs::perms::owner_read, output));
    EXPECT_EQ(output, "[quennate] \"nested.txt\": updated (hash changed)\n");
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(permissions_of(target), fs::perms::owner_read);
}

TEST_F(RecreateFile, RaisesInsteadOfReportingAFailedWrite) {
    struct {
        const char *what;
        // Runs inside the loop, so an obstacle is put in place just before its own row is tried.
        // The three rows use different names and do not disturb one another.
        std::function<fs::path()> make_target;
    } cases[] = {
        {"target is a directory",
         [&] {
             fs::create_directories(scratch / "dir" / "test1.txt");
             return scratch / "dir" / "test1.txt";
         }},
        {"parent is a regular file",
         [&] {
             write_file(scratch / "plain", "x", rw_owner);
             return scratch / "plain" / "test1.txt";
         }},
        {"target is a FIFO",
         [&] {
             // Opening a FIFO to read blocks until a writer comes, and none comes here. The
             // restore has to find out what kind of file this is without such an open, or the test
             // would hang instead of failing.
             EXPECT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
             return scratch / "fifo";
         }},
    };
    for (const auto &c : cases) {
        fs::path target = c.make_target();
        std::string output = printed_by([&] {
            try {
                _recreate_file_(target, hash_of(content), rw_owner, data_of(content),
                                content.size());
                ADD_FAILURE() << c.what << ": no error raised";
            } catch (const fs::filesystem_error &error) {
                // The target, or the ancestor that stands in its way.
                std::string named = error.path1().string();
                // An empty string is a prefix of every string, so without this check the
                // comparison below would also pass for an error that names no path.
                EXPECT_FALSE(named.empty()) << c.what;
                // Accepts the target itself or a leading part of it. For plain/test1.txt, where
                // plain is a regular file, the error may name plain, which is a prefix of the
                // target.
                EXPECT_EQ(target.string().compare(0, named.size(), named), 0)
                    << c.what << ": " << error.what();
            }
        });
        // An error must not follow a line claiming the change: restore_file reports only after
        // apply has returned, so nothing has been printed when it throws.
        EXPECT_EQ(output, "") << c.what;
    }
}

TEST_F(RecreateFile, RaisesWhenTheDirectoryIsNotWritable) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere; the unprivileged run covers this";
    fs::path directory = scratch / "locked";
    fs::create_directories(directory);
    // Read and search permission without write: the walk can enter the directory and look for the
    // file, but can create no name in it, neither the target nor a temporary one.
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
    std::string output = printed_by([&] {
        EXPECT_THROW(_recreate_file_(directory / "test1.txt", hash_of(content), rw_owner,
                                     data_of(content), content.size()),
                     fs::filesystem_error);
    });
    EXPECT_EQ(output, "");
    fs::permissions(directory, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(directory));
}

TEST(RecreateEntries, ProcessesEveryEntryAndCombinesResults) {
    scratch_directory scratch;
    // A row holds the path, the base64 text, the text's length, three quarters of that length, the
    // FNV-1a hash and the permission bits. Four characters give 3 and twelve give 9; padding is
    // not taken off in this field.
    const test_table entries{
        {"small.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
        {"sub dir/test2.bin", "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
        {"empty", "", 0, 0, 0xcbf29ce484222325ull, 0644},
    };
    std::string dir = (scratch / "tree").string();
    bool result = false;
    // Outside the fixture, recreate is the walk over a whole table. Printing shows the last part
    // of a path only, so "sub dir/test2.bin" appears as test2.bin.
    std::string output = printed_by([&] { result = recreate(dir, entries); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output,
              "[quennate] \"small.txt\": created\n"
              "[quennate] \"test2.bin\": created\n"
              "[quennate] \"empty\": created\n");
    EXPECT_EQ(read_file(scratch / "tree" / "sub dir" / "test2.bin"),
              fixture_bytes("test2.bin"));
    EXPECT_EQ(permissions_of(scratch / "tree" / "empty"), static_cast<fs::perms>(0644));

    // Only the first entry differs now. The walk keeps the result with an "or" over the entries,
    // so the true from the first survives the two unchanged entries after it, and just one line is
    // printed.
    fs::remove(scratch / "tree" / "small.txt");
    output = printed_by([&] { result = recreate(dir, entries); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"small.txt\": created\n");

    output = printed_by([&] { result = recreate(dir, entries); });
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "");
}

TEST(RecreateEntries, TextThatIsNotCleanStillDecidesByContent) {
    // A trailing line break defeats the size guess taken from the padding;
    // the file on disk is right, so nothing may be written or reported.
    scratch_directory scratch;
    const test_table entries{{"small.txt", "eA==\n", 5, 3, 0xaf63f54c86021707ull, 0600}};
    write_file(scratch / "small.txt", "x", rw_owner);
    // Starts as the opposite of what is expected, so the check below can pass only if the call
    // really assigned its result.
    bool result = true;
    std::string output =
        printed_by([&] { result = recreate(scratch.path.string(), entries); });
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "");
}


// A hash can be made to collide; the bytes cannot. Each record carries the
// hash of the tampered file, of the same size, standing where it goes: the
// file must still be seen to differ, wherever the difference lies. The
// entry's own bytes are not the ones its record's hash says, so recreating
// it is refused, the tampered file left as it is; the restore operation for
// bytes in memory holds them to no record and rewrites the file.
TEST(RecreateEntries, ContentIsComparedByteByByteNotByItsHash) {
    // The size is 1572869 bytes, which is not a multiple of three, so the text ends in padding and
    // promises a little more than it holds.
    const std::string data = random_bytes(1536 * 1024 + 5, 21);  // spans comparison pieces
    const std::string text = quennate::base64_encoded(data);
    // Covers both ends, the middle and some inner positions: 98303 and 98304 are neighbours around
    // 96 times 1024, and 393216 is four times 98304. A comparison in pieces that skipped a first
    // or last byte, or stopped after one piece, would miss one of these.
    const std::size_t differing_at[] = {0, 1, 98303, 98304, 393216, data.size() / 2,
                                        data.size() - 1};
    for (std::size_t at : differing_at) {
        SCOPED_TRACE("differs at byte " + std::to_string(at));
        std::string tampered = data;
        // Flipping one bit guarantees that the byte differs while the size stays the same, so the
        // size cannot give the difference away.
        tampered[at] = static_cast<char>(tampered[at] ^ 0x20);
        scratch_directory scratch;
        // The text has 2097160 characters, so this field is 1572870, one more than the real size.
        // The hash is that of the file on disk, so a decision that trusted the hash would find
        // nothing to do.
        const test_table entries{{"f.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                    hash_of(tampered), 0600}};
        write_file(scratch / "f.bin", tampered, rw_owner);
        // verify answers true when nothing differs, so false is the sign of a difference here. It
        // does not reach apply, where recreating the same entry is refused, and so it prints its
        // line instead of throwing.
        std::string output =
            printed_by([&] { EXPECT_FALSE(verify(scratch.path.string(), entries)); });
        EXPECT_EQ(output, "[quennate] \"f.bin\": would be updated (hash changed)\n");
        output = printed_by([&] {
            EXPECT_THROW(recreate(scratch.path.string(), entries), fs::filesystem_error);
        });
        EXPECT_EQ(output, "");
        // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings, more
        // than a megabyte each.
        EXPECT_TRUE(read_file(scratch / "f.bin") == tampered);

        write_file(scratch / "g.bin", tampered, rw_owner);
        output = printed_by([&] {
            // The hash handed over matches the tampered file, yet the file is rewritten: the
            // operation only carries that value along and decides by the bytes.
            EXPECT_TRUE(_recreate_file_(scratch / "g.bin", hash_of(tampered), rw_owner,
                                        data_of(data), data.size()));
        });
        EXPECT_EQ(output, "[quennate] \"g.bin\": updated (hash changed)\n");
        EXPECT_TRUE(read_file(scratch / "g.bin") == data);
    }
}

// Bytes that are not the ones their record's hash says are never written
// nor handed over: recreating throws naming the entry, whatever stands
// there, and leaves it as it was, with no temporary behind; read_file
// throws too. A raw unit's data file changed after generating is the case
// that gives them.
TEST(RecreateEntries, BytesThatAreNotTheRecordedOnesAreNeverWritten) {
    const std::string data = random_bytes(2 * 1024 * 1024 + 7, 23);  // spans writing pieces
    const std::string text = quennate::base64_encoded(data);
    std::string other = data;
    // The very last byte differs, so the mismatch cannot be known until all the bytes have been
    // hashed. By then any piece written earlier must still be somewhere other than under the
    // target's name.
    other[data.size() - 1] = static_cast<char>(other[data.size() - 1] ^ 1);
    const test_table entries{{"sub/f.bin", text.c_str(), text.size(), text.size() * 3 / 4, hash_of(other), 0600}};
    struct {
        const char *what;
        bool present;     // whether a file stands at sub/f.bin
        std::string old;  // its bytes
    } cases[] = {{"missing", false, ""}, {"other content", true, "old bytes"}, {"the hash's bytes", true, other}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        if (c.present) write_file(scratch / "sub" / "f.bin", c.old, rw_owner);
        try {
            printed_by([&] { recreate(scratch.path.string(), entries); });
            ADD_FAILURE() << "recreated bytes that are not the recorded ones";
        } catch (const fs::filesystem_error &error) {
            EXPECT_NE(std::string(error.what()).find("not those it was generated with"), std::string::npos)
                << error.what();
            // The error has to name the entry the user knows, not a temporary name that the bytes
            // were written under.
            EXPECT_EQ(error.path1(), scratch / "sub" / "f.bin");
        }
        if (c.present) {
            EXPECT_TRUE(read_file(scratch / "sub" / "f.bin") == c.old);
        } else {
            EXPECT_FALSE(fs::exists(scratch / "sub" / "f.bin"));
        }
        // When the file was missing, sub may or may not have been made before the refusal; both
        // are accepted. If it exists, it may hold nothing but f.bin.
        if (fs::exists(scratch / "sub")) {
            for (const fs::directory_entry &item : fs::directory_iterator(scratch / "sub"))
                EXPECT_EQ(item.path().filename(), "f.bin") << "left behind";
        }
    }
    // The caller's string must change only after the bytes have passed their check. Filling it
    // piece by piece would leave unchecked bytes in it when read throws.
    std::string content = "untouched";
    EXPECT_THROW(read(entries, "sub/f.bin", content), fs::filesystem_error);
    EXPECT_EQ(content, "untouched");
}

// Where the table records a check hash, the bytes are held to it, not to
// their FNV-1a: a check that does not match refuses the write and the read
// even beside the right FNV-1a, and the right check passes beside a wrong
// one. Pieces of writing and pieces the check hash's blocks cut differently.
TEST(RecreateEntries, BytesAreHeldToTheRecordedCheckHashWhereThereIsOne) {
    const std::string data = random_bytes(2 * 1024 * 1024 + 13, 24);  // spans writing pieces
    const std::string text = quennate::base64_encoded(data);
    std::string other = data;
    // One bit differs at byte 699055, a third of the way in, so the two sets of bytes have the
    // same size but different hashes.
    other[data.size() / 3] = static_cast<char>(other[data.size() / 3] ^ 4);
    const std::uint64_t right_check = check_hash(data.data(), data.size());
    const std::uint64_t wrong_check = check_hash(other.data(), other.size());
    struct {
        const char *what;
        std::uint64_t hash, check;
        // The check hash alone settles this: it is right in the first and third cases, which are
        // written, and wrong in the second, which is refused although its FNV-1a is right.
        bool written;
    } cases[] = {{"both right", hash_of(data), right_check, true},
                 {"the check wrong, the FNV-1a right", hash_of(data), wrong_check, false},
                 {"the check right, the FNV-1a wrong", hash_of(other), right_check, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The second argument gives the check hashes, one for the single entry. Tables built
        // without it are held to their FNV-1a.
        const test_table entries({{"f.bin", text.c_str(), text.size(), text.size() * 3 / 4, c.hash, 0600}},
                                 {c.check});
        scratch_directory scratch;
        std::string content = "untouched";
        if (c.written) {
            printed_by([&] { EXPECT_TRUE(recreate(scratch.path.string(), entries)); });
            EXPECT_TRUE(read_file(scratch / "f.bin") == data);
            EXPECT_TRUE(read(entries, "f.bin", content));
            EXPECT_TRUE(content == data);
            continue;
        }
        try {
            printed_by([&] { recreate(scratch.path.string(), entries); });
            ADD_FAILURE() << "recreated bytes that are not the recorded ones";
        } catch (const fs::filesystem_error &error) {
            EXPECT_NE(std::string(error.what()).find("not those it was generated with"), std::string::npos)
                << error.what();
        }
        // The entry lies directly in the scratch directory, so an empty directory rules out both
        // the file itself and a temporary beside it.
        EXPECT_TRUE(fs::is_empty(scratch.path)) << "written or left behind";
        EXPECT_THROW(read(entries, "f.bin", content), fs::filesystem_error);
        EXPECT_EQ(content, "untouched");
    }
}

// Text with characters outside the alphabet may promise more bytes than it
// holds; a file of the promised size that begins with the true content is
// still other content.
TEST(RecreateEntries, AFileLongerThanWhatTheTextHoldsIsOtherContent) {
    scratch_directory scratch;
    // Eight characters promise 8 * 3 / 4 = 6 bytes, but the four line breaks carry none, so only 3
    // come out. The file on disk has 6 bytes and starts with those 3; the comparison must notice
    // that the text ends first.
    const test_table entries{{"xyz.txt", "eHl6\n\n\n\n", 8, 6, hash_of("xyz"), 0600}};
    write_file(scratch / "xyz.txt", "xyzabc", rw_owner);
    std::string output =
        printed_by([&] { EXPECT_TRUE(recreate(scratch.path.string(), entries)); });
    EXPECT_EQ(output, "[quennate] \"xyz.txt\": updated (hash changed)\n");
    EXPECT_EQ(read_file(scratch / "xyz.txt"), "xyz");
}

TEST(RecreateEntries, ALargeEntryIsWrittenWholeAcrossDecodingPieces) {
    scratch_directory scratch;
    std::string data = random_bytes(3 * 1024 * 1024 + 2, 7);
    std::string text = quennate::base64_encoded(data);
    const test_table entries{{"big.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                hash_of(data), 0640}};
    bool result = false;
    std::string output =
        printed_by([&] { result = recreate(scratch.path.string(), entries); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"big.bin\": created\n");
    EXPECT_TRUE(read_file(scratch / "big.bin") == data);
    EXPECT_EQ(permissions_of(scratch / "big.bin"), static_cast<fs::perms>(0640));
}

TEST(RecreateEntries, ALargeTextWithLineBreaksDecidesByTheTrueContent) {
    // Line breaks make the size guess wrong; the pieces are decoded and
    // written first, and only then is the decision taken again.
    scratch_directory scratch;
    std::string data = random_bytes(2 * 1024 * 1024 + 1, 8);
    std::string clean = quennate::base64_encoded(data);
    std::string text;
    // Adds a line break after every 76 characters and after the shorter last part. The 2796204
    // characters become 36793 lines, and the text grows to 2832997 characters. Three quarters of
    // that is 2124747, well above the true 2097153 bytes.
    for (std::size_t i = 0; i < clean.size(); i += 76) text += clean.substr(i, 76) + "\n";
    const test_table entries{{"wrapped.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                hash_of(data), 0600}};

    // Content and bits are right and only the size guess is wrong. Trusting the guess would report
    // a change where there is none.
    write_file(scratch / "wrapped.bin", data, rw_owner);
    bool result = true;
    std::string output =
        printed_by([&] { result = recreate(scratch.path.string(), entries); });
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "");

    write_file(scratch / "wrapped.bin", data, fs::perms::owner_all);
    output = printed_by([&] { result = recreate(scratch.path.string(), entries); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"wrapped.bin\": updated (permissions changed)\n");
    EXPECT_EQ(permissions_of(scratch / "wrapped.bin"), rw_owner);

    write_file(scratch / "wrapped.bin", "other", rw_owner);
    output = printed_by([&] { result = recreate(scratch.path.string(), entries); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"wrapped.bin\": updated (hash changed)\n");
    EXPECT_TRUE(read_file(scratch / "wrapped.bin") == data);

    // Listed after all three calls, so it also catches a temporary from the first two, where
    // pieces were written only to find that the content on disk was already right.
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(scratch.path))
        names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"wrapped.bin"});
}

namespace {

// small.txt, sub dir/test2.bin, then a recorded empty directory deep/empty.
const test_table tree_entries{
    {"small.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
    {"sub dir/test2.bin", "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
    {"deep/empty", nullptr, 0, 0, 0, 0},
};
// What the second row of tree_entries must restore to.
const std::string test2_bytes = fixture_bytes("test2.bin");

// Recreates, or with verify verifies, the tree entries below dir.
bool walk(const fs::path &dir, bool verify) {
    // The parameter hides the function of the same name, hence the qualified call. The two results
    // mean opposite things: true from recreate says that something changed, true from verify says
    // that nothing differs.
    return verify ? quennate_runtime::verify(dir.string(), tree_entries)
                  : recreate(dir.string(), tree_entries);
}

// True when something was changed; output receives the printed lines, or becomes empty if there
// were none.
bool recreated(const fs::path &dir, std::string &output) {
    bool result = false;
    output = printed_by([&] { result = walk(dir, false); });
    return result;
}

// True when the tree already matches the table, so a test expecting differences checks for false.
bool verified(const fs::path &dir, std::string &output) {
    bool result = false;
    output = printed_by([&] { result = walk(dir, true); });
    return result;
}

// Every name below root with its type, permission bits and modification time:
// equal before and after means nothing was touched.
std::vector<std::string> stamps_below(const fs::path &root) {
    std::vector<std::string> stamps;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        // lstat describes a link itself. With stat, replacing a link by what it points to could go
        // unnoticed, and a dangling link would fail here.
        EXPECT_EQ(::lstat(item.path().c_str(), &info), 0);
        stamps.push_back(item.path().string() + " " + std::to_string(info.st_mode) + " " +
                         std::to_string(info.st_mtim.tv_sec) + "." +
                         std::to_string(info.st_mtim.tv_nsec));
    }
    // The iterator gives names in no fixed order, so two lists of the same tree could differ
    // without sorting.
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

}  // namespace

TEST(RecreateEntries, ReplacesLinksWhereParentDirectoriesGo) {
    struct {
        const char *what;
        std::string link_to;
    } cases[] = {
        {"link to a directory", "../elsewhere"},
        {"link to a directory, absolute", ""},  // filled in below
        {"dangling link", "../elsewhere/missing"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        fs::path elsewhere = scratch / "elsewhere", dir = scratch / "dir";
        // Has the same name as the entry that goes below "sub dir". If the walk followed the link
        // standing there, it would find this file and overwrite it.
        write_file(elsewhere / "test2.bin", "keep", fs::perms::owner_read);
        auto before = tree_image(elsewhere);
        fs::create_directories(dir);
        // The absolute path is known only once this row's scratch directory exists, so an empty
        // link_to stands for it. The relative ones are resolved from dir.
        fs::create_symlink(c.link_to.empty() ? elsewhere.string() : c.link_to, dir / "sub dir");
        std::string output;
        EXPECT_TRUE(recreated(dir, output));
        // test2.bin is reported as created, not updated: a link in a parent's place counts as a
        // missing directory, so nothing behind it is looked at. Replacing the link gets no line of
        // its own.
        EXPECT_EQ(output,
                  "[quennate] \"small.txt\": created\n"
                  "[quennate] \"test2.bin\": created\n"
                  "[quennate] \"empty\": created\n");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "sub dir")));
        EXPECT_EQ(read_file(dir / "sub dir" / "test2.bin"), test2_bytes);
        EXPECT_EQ(tree_image(elsewhere), before);
        EXPECT_FALSE(fs::exists(elsewhere / "missing"));
    }
}

TEST(RecreateEntries, RecordedDirectoriesAreMadeWithTheirParents) {
    scratch_directory scratch;
    fs::path dir = scratch / "dir";
    std::string output;
    EXPECT_TRUE(recreated(dir, output));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "deep" / "empty")));
    EXPECT_TRUE(fs::is_empty(dir / "deep" / "empty"));
    // umask can be read only by setting it, so it is set to 0 and put back at once by the next
    // call.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // A made directory gets the usual bits, not those of its row, which holds 0. With a umask of
    // 022 this is 0777 & ~022 = 0755.
    EXPECT_EQ(permissions_of(dir / "deep" / "empty"), static_cast<fs::perms>(0777 & ~mask));

    // Present: silent, whatever its bits; a link in its place: a real one.
    fs::permissions(dir / "deep" / "empty", fs::perms::owner_all);
    EXPECT_FALSE(recreated(dir, output));
    EXPECT_EQ(output, "");
    fs::remove(dir / "deep" / "empty");
    fs::create_directories(scratch / "elsewhere");
    // Resolved from dir/deep, two levels up is the scratch directory, so the link leads to the
    // real directory made just above. A walk that followed it would take the entry as present and
    // stay silent.
    fs::create_directory_symlink("../../elsewhere", dir / "deep" / "empty");
    EXPECT_TRUE(recreated(dir, output));
    EXPECT_EQ(output, "[quennate] \"empty\": created\n");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "deep" / "empty")));
    EXPECT_TRUE(fs::is_empty(scratch / "elsewhere"));
}

TEST(RecreateEntries, ANonDirectoryWhereARecordedDirectoryGoesIsAnError) {
    scratch_directory scratch;
    fs::path dir = scratch / "dir";
    std::string output;
    recreated(dir, output);
    fs::remove(dir / "deep" / "empty");
    write_file(dir / "deep" / "empty", "data", rw_owner);
    // Both modes run on the same tree without setting it up again, which works because neither may
    // change it. Recreating goes first, so verifying also shows that the file in the way is still
    // there.
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "recreate");
        output = printed_by([&] {
            try {
                walk(dir, verify);
                ADD_FAILURE() << "no error raised";
            } catch (const fs::filesystem_error &error) {
                EXPECT_EQ(error.path1(), dir / "deep" / "empty");
            }
        });
        // The two files before it are right, so there is no line at all.
        EXPECT_EQ(output, "");
        EXPECT_EQ(read_file(dir / "deep" / "empty"), "data");
    }
}

TEST(VerifyEntries, ChangesAndCreatesNothing) {
    scratch_directory scratch;
    fs::path dir = scratch / "dir";
    std::string output;
    EXPECT_FALSE(verified(dir, output));
    EXPECT_EQ(output,
              "[quennate] \"small.txt\": would be created\n"
              "[quennate] \"test2.bin\": would be created\n"
              "[quennate] \"empty\": would be created\n");
    // The directory that the walk was given does not exist either, and verifying must not make it
    // just to look inside.
    EXPECT_FALSE(fs::exists(dir));

    recreated(dir, output);
    EXPECT_TRUE(verified(dir, output));
    EXPECT_EQ(output, "");

    // Sets up one difference of each kind: other content, other bits only, and a missing
    // directory. The lines below must then name them in table order.
    write_file(dir / "small.txt", "y", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir / "sub dir" / "test2.bin", rw_owner);
    fs::remove(dir / "deep" / "empty");
    // Includes modification times, so even rewriting a file with the same bytes and bits would be
    // caught.
    auto before = stamps_below(scratch.path);
    EXPECT_FALSE(verified(dir, output));
    EXPECT_EQ(output,
              "[quennate] \"small.txt\": would be updated (hash changed)\n"
              "[quennate] \"test2.bin\": would be updated (permissions changed)\n"
              "[quennate] \"empty\": would be created\n");
    EXPECT_EQ(stamps_below(scratch.path), before);
    EXPECT_EQ(read_file(dir / "small.txt"), "y");
}

TEST(VerifyEntries, ALinkCountsAsWhatRecreationWouldReplace) {
    scratch_directory scratch;
    fs::path dir = scratch / "dir";
    std::string output;
    recreated(dir, output);
    // Right content behind both links, so only replacing them would change anything.
    write_file(scratch / "elsewhere" / "small.txt", "x", rw_owner);
    fs::remove(dir / "small.txt");
    fs::create_symlink("../elsewhere/small.txt", dir / "small.txt");
    // Moves the real directory away and links back to it, so every path still leads to the right
    // bytes. Only a walk that refuses to follow links can see a difference.
    fs::rename(dir / "sub dir", scratch / "elsewhere" / "sub dir");
    fs::create_directory_symlink("../elsewhere/sub dir", dir / "sub dir");
    auto before = stamps_below(scratch.path);
    EXPECT_FALSE(verified(dir, output));
    // A link in the file's own place counts as other content, while one in a parent's place makes
    // everything below count as missing. That is why the two lines differ. deep/empty is untouched
    // and gets no line.
    EXPECT_EQ(output,
              "[quennate] \"small.txt\": would be updated (hash changed)\n"
              "[quennate] \"test2.bin\": would be created\n");
    EXPECT_EQ(stamps_below(scratch.path), before);
}

// Each error says what failed in words a user can act on, and verifying
// raises it as recreating does: a file that cannot be opened to be compared
// is an error in both, never "would be updated".
TEST(VerifyEntries, RaisesWhatRecreationWouldRaise) {
    struct {
        const char *what;
        // Builds the obstacle below a fresh scratch directory. dir does not exist yet when this
        // runs, so the cases about dir itself can put a file or a link in its place.
        std::function<void(const fs::path &dir)> arrange;
        fs::path named;    // relative to dir
        std::string says;  // in the message
        bool needs_unprivileged = false;  // root reads any file
        bool descriptors_run_out = false;  // dir's own is the last one left
    } cases[] = {
        {"directory where a file goes",
         [](const fs::path &dir) { fs::create_directories(dir / "small.txt" / "x"); }, "small.txt",
         "cannot write the file: a directory stands in its place: Is a directory"},
        {"FIFO where a file goes",
         [](const fs::path &dir) {
             fs::create_directories(dir);
             ASSERT_EQ(::mkfifo((dir / "small.txt").c_str(), 0600), 0);
         },
         "small.txt", "cannot write the file: a FIFO stands in its place"},
        {"regular file where a parent goes",
         [](const fs::path &dir) { write_file(dir / "sub dir", "in the way", rw_owner); },
         "sub dir", "cannot create the directory: a regular file stands in its place"},
        {"dir itself a regular file",
         [](const fs::path &dir) { write_file(dir, "in the way", rw_owner); }, "",
         "cannot open the directory: its path holds a file where a directory must be"},
        {"dir itself a link to nothing",
         [](const fs::path &dir) { fs::create_symlink("nowhere", dir); }, "",
         "cannot create the directory: a symbolic link to nothing stands in its place"},
        {"dir itself a loop of links",
         [](const fs::path &dir) { fs::create_symlink(dir.filename(), dir); }, "",
         "cannot open the directory: the symbolic links on its path form a loop"},
        {"file of the right size the running user may not read",
         [](const fs::path &dir) { write_file(dir / "small.txt", "y", fs::perms::none); },
         "small.txt", "cannot open the file to compare it: openat failed: Permission denied", true},
        {"no descriptor left to open the file with",
         [](const fs::path &dir) { write_file(dir / "small.txt", "y", rw_owner); }, "small.txt",
         "cannot open the file to compare it: openat failed: Too many open files", false, true},
    };
    for (const auto &c : cases) {
        if (c.needs_unprivileged && ::geteuid() == 0) continue;  // the unprivileged run has it
        for (bool verify : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (verify ? ", verify" : ", recreate"));
            scratch_directory scratch;
            fs::path dir = scratch / "dir";
            c.arrange(dir);
            auto before = stamps_below(scratch.path);
            printed_by([&] {
                try {
                    if (c.descriptors_run_out) {
                        // The limit is one above the highest number allowed. If the lowest free
                        // descriptor is 5, the limit is 6, so one more open succeeds and the next
                        // fails. The object is local to this block, so it is destroyed before the
                        // handler below runs.
                        descriptor_limit limit(static_cast<rlim_t>(lowest_free_descriptor()) + 1);
                        walk(dir, verify);
                    } else {
                        walk(dir, verify);
                    }
                    ADD_FAILURE() << "no error raised";
                } catch (const fs::filesystem_error &error) {
                    // Joining dir with an empty path would add a trailing separator and give a
                    // path that does not compare equal to dir, so that case is compared with dir
                    // itself.
                    EXPECT_EQ(error.path1(), c.named.empty() ? dir : dir / c.named) << error.what();
                    EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
                        << error.what();
                }
            });
            // Checked for verifying only: recreating may already have restored entries that come
            // before the one that fails.
            if (verify) {
                EXPECT_EQ(stamps_below(scratch.path), before);
            }
        }
    }
}

TEST(RecreateEntries, APathLeavingTheDirectoryIsRefused) {
    scratch_directory scratch;
    // From dir the path goes into sub and then up two levels, which ends beside dir in the scratch
    // directory. It is refused before any directory is made, so dir itself does not appear either.
    const test_table entries{
        {"sub/../../escaped.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}};
    EXPECT_THROW(recreate((scratch / "dir").string(), entries), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(scratch / "escaped.txt"));
    EXPECT_FALSE(fs::exists(scratch / "dir"));
}

// Lowers this process's soft file-size limit for the test's duration.
struct file_size_limit {
    rlimit saved{};
    explicit file_size_limit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit lowered = saved;
        // Only the soft limit goes down. The hard limit stays as it was, so an unprivileged
        // process may raise the soft one again in the destructor.
        lowered.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~file_size_limit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
};

// A write past this limit sends SIGXFSZ, which ends the process by default. The size has to be
// compared with the limit beforehand for an exception to come out instead.
TEST(RecreateEntries, AFileOverTheSizeLimitIsRefusedBeforeAnythingIsWritten) {
    scratch_directory scratch;
    std::string data = random_bytes(10000, 12), text = quennate::base64_encoded(data);
    const test_table entries{{"sub/big.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                hash_of(data), 0600}};
    write_file(scratch / "dir" / "keep.txt", "keep", rw_owner);
    // Both functions have the same signature, so the loop takes them as pointers and can tell them
    // apart by comparison. The loop variable hides the helper called walk.
    for (auto walk : {recreate, verify}) {
        SCOPED_TRACE(walk == verify ? "verify" : "recreate");
        // 9999 bytes for a file of 10000. It is declared inside the loop body, so the old limit is
        // back before the next round saves and lowers it again.
        file_size_limit limit(data.size() - 1);
        std::string output = printed_by([&] {
            try {
                walk((scratch / "dir").string(), entries);
                ADD_FAILURE() << "no error raised";
            } catch (const fs::filesystem_error &error) {
                EXPECT_EQ(error.code(), std::errc::file_too_large);
                EXPECT_EQ(error.path1(), scratch / "dir" / "sub" / "big.bin");
                EXPECT_NE(std::string(error.what()).find("File too large"), std::string::npos);
            }
        });
        EXPECT_EQ(output, "");
        // keep.txt is the only thing in the tree, so neither a partial file nor the sub directory
        // was left.
        EXPECT_EQ(tree_image(scratch / "dir").size(), 1u);
        EXPECT_FALSE(fs::exists(scratch / "dir" / "sub"));
    }
    {
        // The text has 13336 characters, so its row promises 10002 bytes, more than this limit,
        // while the file needs exactly 10000. The entry must pass, which means that the padding
        // has to be taken off before the comparison.
        file_size_limit limit(data.size());  // exactly the size fits
        EXPECT_TRUE(recreate((scratch / "dir").string(), entries));
        EXPECT_TRUE(read_file(scratch / "dir" / "sub" / "big.bin") == data);
    }
}

// A time on disk is the recorded one when it is that time as a filesystem
// keeps it: cut down to one of the steps filesystems keep; never another.
TEST(ArchiveTimes, SameAtWhatTheFilesystemKeeps) {
    using namespace quennate_runtime;
    // Nanoseconds count forwards from the seconds even before 1970, so -3 with 500000000 is two
    // and a half seconds before it, not three and a half.
    struct time_case {
        long long recorded_seconds;
        long recorded_nanoseconds;
        long long disk_seconds;
        long disk_nanoseconds;
        bool same;
    };
    // Cutting goes down to a multiple of the step. With two-second steps 1001 becomes 1000 and
    // 1003 becomes 1002, while 1000 stays, so 999 and 998 do not match it. Half a second after -3
    // becomes -3 with whole seconds and -4 with two-second steps, but not -2, which lies later
    // than the recorded time.
    const time_case cases[] = {
        {1000, 123456789, 1000, 123456789, true},   // kept to the nanosecond
        {1000, 123456789, 1000, 123456000, true},   // microseconds
        {1000, 123456789, 1000, 123000000, true},   // milliseconds
        {1000, 123456789, 1000, 120000000, true},   // hundredths (exFAT)
        {1000, 123456789, 1000, 100000000, true},   // tenths
        {1000, 123456789, 1000, 0, true},           // seconds (ext3)
        {1001, 123456789, 1000, 0, true},           // two seconds (FAT)
        {1001, 123456789, 1001, 0, true},
        {1000, 123456789, 1000, 123456788, false},  // off by one nanosecond
        {1000, 123456789, 1000, 123456790, false},
        {1000, 123456789, 1001, 0, false},          // rounded up, not kept
        {1000, 0, 999, 0, false},                   // a second before a whole second
        {1000, 123456789, 998, 0, false},
        {1003, 5, 1002, 0, true},
        {-3, 500000000, -4, 0, true},               // before 1970, cut towards the past
        {-3, 500000000, -3, 0, true},
        {-3, 500000000, -2, 0, false},
    };
    for (const time_case &c : cases) {
        // Only the time fields matter to this comparison, so the content is left without bytes.
        // The time is filled in separately, with timed set to mark it as recorded.
        content recorded{nullptr, 0, nullptr, 0, 0644, 0, false};
        recorded.timed = true;
        recorded.seconds = c.recorded_seconds;
        recorded.nanoseconds = c.recorded_nanoseconds;
        struct timespec disk {};
        disk.tv_sec = static_cast<time_t>(c.disk_seconds);
        disk.tv_nsec = c.disk_nanoseconds;
        EXPECT_EQ(same_time(disk, recorded), c.same)
            << c.recorded_seconds << "." << c.recorded_nanoseconds << " on disk as " << c.disk_seconds << "."
            << c.disk_nanoseconds;
    }
}
