// The walk with options: what each state on disk gives under each option,
// as changes, as lines and on disk, and that nothing outside dir is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

namespace quennate_runtime {
namespace {
// For readable failures.
[[maybe_unused]] std::ostream &operator<<(std::ostream &out, change_kind what) {
    // The strings are picked by the enumerator's numeric value, so their order here has to follow
    // the order of those values; a swap would only mislabel a failure, not fail a test.
    const char *names[] = {"created", "content_updated", "permissions_updated", "removed"};
    return out << names[static_cast<int>(what)];
}
}  // namespace
}  // namespace quennate_runtime

namespace {

// One record of a walk, decoded by seen_in. The path is copied out of the record string, so a list
// of these outlives the string the walk wrote into.
struct seen_change {
    std::string path;
    change_kind what;
    // Comparing two lists goes element by element through this, so a list matches only when paths,
    // kinds and order all agree. The tests rely on that for the order in which changes are
    // reported.
    bool operator==(const seen_change &other) const { return path == other.path && what == other.what; }
};

// It stands in the same namespace as seen_change so that argument-dependent lookup from inside
// gtest finds it; otherwise a failed comparison would print raw bytes.
[[maybe_unused]] std::ostream &operator<<(std::ostream &out, const seen_change &change) {
    return out << "{" << change.path << ", " << change.what << "}";
}


// The walk's change records, as a list.
std::vector<seen_change> seen_in(const std::string &noted) {
    std::vector<seen_change> changes;
    // A record is one byte for the kind, the path, then a NUL, so the next one starts at the
    // path's length plus 2. With a.txt first (5 characters) and sub/b.bin next (9), records begin
    // at 0, 7 and 18. The step reads changes.back(), which is there because the body has just
    // pushed it.
    for (std::size_t at = 0; at < noted.size(); at += changes.back().path.size() + 2)
        changes.push_back({noted.c_str() + at + 1, static_cast<change_kind>(noted[at])});
    // The runtime's own count of the same string must agree with this decoding. The check is not
    // fatal, so the list is returned either way.
    EXPECT_EQ(changes.size(), count_changes(noted));
    return changes;
}

// a.txt, sub/b.bin, then the recorded empty directory deep/empty.
const test_table tree_entries{
    {"a.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
    {"sub/b.bin", "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
    {"deep/empty", nullptr, 0, 0, 0, 0},
};
// These must be the 9 bytes the sub/b.bin row decodes to (12 characters * 3 / 4), because the
// states below both write them to disk and compare the recreated file with them.
const std::string b_bytes = fixture_bytes("test2.bin");

// What one walk reported through both of its channels, so that a test can hold the printed lines
// against the change records of the same run.
struct walk_result {
    std::vector<seen_change> changes;
    std::string printed;
};

// One walk with options, as a unit's forms with options make it.
void run_walk(const fs::path &dir, walk_mode mode, walk_options how, std::vector<seen_change> &changes,
              const stored_table &entries = tree_entries) {
    // The options come in by value, so pointing them at this local string never leaves the
    // caller's copy with a pointer to a string that is gone.
    std::string noted;
    how.changes = &noted;
    try {
        // The last argument is the durable switch; the helpers here walk with it off, and a test
        // that wants it on calls walk_with_options itself.
        walk_with_options(dir.string(), entries, mode, how, false);
    } catch (...) {
        // The records reach the caller through the reference parameter because a return value
        // would be lost with the exception. failure_of reads them after catching the error.
        changes = seen_in(noted);
        // Rethrown as it is, so that callers can still catch it as filesystem_error and look at
        // its path and code.
        throw;
    }
    // Decoded only once the walk is over, when the string holds complete records.
    changes = seen_in(noted);
}

// The same, with what it printed.
walk_result walk_with(const fs::path &dir, walk_mode mode, const walk_options &how,
                      const stored_table &entries = tree_entries) {
    // The lambda fills result.changes while printed_by captures the output. An error from the walk
    // passes through to the caller, and then no result is returned.
    walk_result result;
    result.printed = printed_by([&] { run_walk(dir, mode, how, result.changes, entries); });
    return result;
}

// The lines a walk prints for its changes, spelt out here once.
std::string lines_for(const std::vector<seen_change> &changes, bool verify) {
    std::string lines;
    for (const seen_change &change : changes) {
        // Indexed by the kind's value, in the same order as the names in operator<< above.
        const char *outcome[] = {"created", "updated (hash changed)", "updated (permissions changed)",
                                 "removed"};
        // A created a.txt gives [quennate] "a.txt": created, and in verification [quennate]
        // "a.txt": would be created. An empty list of changes gives an empty string, so a silent
        // walk compares equal to it.
        lines += "[quennate] \"" + change.path + "\": " + (verify ? "would be " : "") +
                 outcome[static_cast<int>(change.what)] + "\n";
    }
    return lines;
}

// Everything below root, links not followed: each name with its type, bits,
// size, modification time and inode, a link's target and a file's bytes.
// Equal before and after means nothing there was touched.
std::string snapshot(const fs::path &root) {
    // The text starts empty and root itself gets no row, only what lies below it. A new or lost
    // name directly in root still shows, as a row more or less.
    std::string text;
    std::vector<fs::path> names;
    // The iterator does not descend into links to directories by default, so a link below root
    // adds one row and nothing of what it leads to.
    for (const auto &item : fs::recursive_directory_iterator(root)) names.push_back(item.path());
    // Directory iteration has no defined order; without sorting, two snapshots of an untouched
    // tree could differ.
    std::sort(names.begin(), names.end());
    for (const fs::path &name : names) {
        struct stat info {};
        // lstat describes a link itself. stat would give its target's data and would fail on a
        // link to nothing.
        EXPECT_EQ(::lstat(name.c_str(), &info), 0) << name;
        // The inode shows a file replaced by an identical one, the nanoseconds show a rewrite of
        // the same bytes within one second, and the mode shows a chmod. The last two fields stay
        // empty for kinds they do not apply to, so each row has the same number of fields. Regular
        // files are read, so they must be readable to the running user.
        for (const std::string &field :
             {name.string(), std::to_string(info.st_mode), std::to_string(info.st_size),
              std::to_string(info.st_ino), std::to_string(info.st_mtim.tv_sec),
              std::to_string(info.st_mtim.tv_nsec),
              S_ISLNK(info.st_mode) ? fs::read_symlink(name).string() : std::string(),
              S_ISREG(info.st_mode) ? read_file(name) : std::string()}) {
            // Appended with its full length, so a NUL inside a file's bytes does not cut the row
            // short.
            text.append(field);
            text.append(" ", 1);
        }
        text.append("\n", 1);
    }
    return text;
}

// Leaves a socket file at path: bind creates it, and closing the descriptor does not remove it. It
// returns void because the ASSERT_ macros return from the function they stand in.
void make_socket(const fs::path &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length must be strictly smaller than the array, since strcpy also writes the closing
    // NUL. This bounds how long the scratch directory's path may be.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
}

// The decoy outside dir that links below dir point into.
void write_decoy(const fs::path &outside) {
    // The bits are 0440, unlike the 0700 recorded for sub/b.bin, so a chmod that went through the
    // link to this file would show in the snapshot, as would a write to it.
    write_file(outside / "decoy.bin", "decoy", fs::perms::owner_read | fs::perms::group_read);
    write_file(outside / "inner" / "file.txt", "inner", rw_owner);
}

// The combinations the big test runs. Their order is also the order of the strings in name_of.
enum class option { none, keep_existing, remove_extra, backup, remove_extra_and_backup };

// Turns one tested combination into the walk's options, leaving the other fields at their
// defaults.
walk_options options_for(option chosen) {
    walk_options how;
    how.keep_existing = chosen == option::keep_existing;
    how.remove_extra = chosen == option::remove_extra || chosen == option::remove_extra_and_backup;
    // The suffix is set only when backups are wanted. Setting it to an empty string would not mean
    // "no backup": an empty suffix is refused as invalid, as a test below checks.
    if (chosen == option::backup || chosen == option::remove_extra_and_backup) how.backup_suffix = "~";
    return how;
}

const char *name_of(option chosen) {
    // Must keep the order of option, whose value is the index.
    const char *names[] = {"no option", "keep_existing", "remove_extra", "backup_suffix",
                           "remove_extra and backup_suffix"};
    return names[static_cast<int>(chosen)];
}

// A state on disk, made over a complete recreation of the tree, with what
// the disk must show once recreation with each option is done.
struct disk_state {
    // make runs after a full recreation, so it only has to damage what it is about.
    // changes_by_default holds for each option but keep_existing, which uses changes_kept;
    // removals are appended to it when remove_extra is on. check gets the option, since what must
    // remain on disk depends on it.
    const char *what;
    std::function<void(const fs::path &dir, const fs::path &outside)> make;
    std::vector<seen_change> changes_by_default;  // with no option
    std::vector<seen_change> changes_kept;        // with keep_existing
    std::vector<seen_change> removals;            // added by remove_extra
    std::function<void(const fs::path &dir, option chosen)> check;  // after recreation
};

void b_is_right(const fs::path &dir) {
    // Tested through symlink_status because the two checks after it follow links: a link to a file
    // with the right bytes and bits would satisfy them.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "sub" / "b.bin")));
    EXPECT_EQ(read_file(dir / "sub" / "b.bin"), b_bytes);
    EXPECT_EQ(permissions_of(dir / "sub" / "b.bin"), static_cast<fs::perms>(0700));
}

// The combined option counts for backups here and for removal in the next function, so the checks
// ask these two rather than compare with a single option.
bool has_backups(option chosen) { return chosen == option::backup || chosen == option::remove_extra_and_backup; }
bool removes(option chosen) { return chosen == option::remove_extra || chosen == option::remove_extra_and_backup; }

// Extras made by a state stay without remove_extra and go with it.
void extras_as_asked(const fs::path &dir, option chosen, std::initializer_list<const char *> extras) {
    // symlink_status makes a link count by its own presence. Asking about the path alone would
    // answer for the link's target, which must survive in both cases.
    for (const char *extra : extras)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / extra)), !removes(chosen)) << extra;
}

// Built on the first call and then shared by every round of the test. The functions in it capture
// nothing and work only on the directories handed to them, so no round can affect the next.
const std::vector<disk_state> &disk_states() {
    static const std::vector<disk_state> states = {
        {"missing",
         [](const fs::path &dir, const fs::path &) { fs::remove(dir / "sub" / "b.bin"); },
         {{"sub/b.bin", change_kind::created}},
         {{"sub/b.bin", change_kind::created}},
         {},
         [](const fs::path &dir, option) { b_is_right(dir); }},
        {"same", [](const fs::path &, const fs::path &) {}, {}, {}, {},
         [](const fs::path &dir, option) { b_is_right(dir); }},
        {"other bytes",
         [](const fs::path &dir, const fs::path &) { write_file(dir / "sub" / "b.bin", "other", fs::perms::owner_all); },
         {{"sub/b.bin", change_kind::content_updated}},
         {},
         {},
         [](const fs::path &dir, option chosen) {
             // The user's bytes must survive, and the list of kept changes is empty: the file is
             // not reported either.
             if (chosen == option::keep_existing) {
                 EXPECT_EQ(read_file(dir / "sub" / "b.bin"), "other");
             } else {
                 b_is_right(dir);
             }
             // Compared with has_backups rather than tested in one direction, so a backup nobody
             // asked for fails as well.
             EXPECT_EQ(fs::exists(dir / "sub" / "b.bin~"), has_backups(chosen));
             if (has_backups(chosen)) {
                 // The backup must carry the user's bytes and the user's bits, not the recorded
                 // ones.
                 EXPECT_EQ(read_file(dir / "sub" / "b.bin~"), "other");
                 EXPECT_EQ(permissions_of(dir / "sub" / "b.bin~"), fs::perms::owner_all);
             }
         }},
        {"other bits",
         [](const fs::path &dir, const fs::path &) { fs::permissions(dir / "sub" / "b.bin", static_cast<fs::perms>(0644)); },
         {{"sub/b.bin", change_kind::permissions_updated}},
         {},
         {},
         [](const fs::path &dir, option chosen) {
             // The bytes were right from the start and must be so after either outcome; only the
             // bits depend on the option.
             EXPECT_EQ(read_file(dir / "sub" / "b.bin"), b_bytes);
             EXPECT_EQ(permissions_of(dir / "sub" / "b.bin"),
                       static_cast<fs::perms>(chosen == option::keep_existing ? 0644 : 0700));
             EXPECT_FALSE(fs::exists(dir / "sub" / "b.bin~")) << "a bits-only repair makes no backup";
         }},
        {"link to an outside file",
         [](const fs::path &dir, const fs::path &outside) {
             // The name is freed first, since creating a link fails where something stands.
             // keep_existing protects a regular file but not a link, so both change lists expect
             // the link to be replaced.
             fs::remove(dir / "sub" / "b.bin");
             fs::create_symlink(outside / "decoy.bin", dir / "sub" / "b.bin");
         },
         {{"sub/b.bin", change_kind::content_updated}},
         {{"sub/b.bin", change_kind::content_updated}},
         {},
         [](const fs::path &dir, option) {
             b_is_right(dir);
             // A replaced link is not the user's content, so no backup of it is made even when the
             // option asks for backups.
             EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sub" / "b.bin~")));
         }},
        {"extra file",
         [](const fs::path &dir, const fs::path &) { write_file(dir / "sub" / "extra.txt", "extra", rw_owner); },
         {}, {},
         {{"sub/extra.txt", change_kind::removed}},
         [](const fs::path &dir, option chosen) { extras_as_asked(dir, chosen, {"sub/extra.txt"}); }},
        {"extra link to an outside directory",
         [](const fs::path &dir, const fs::path &outside) { fs::create_directory_symlink(outside, dir / "sub" / "out"); },
         {}, {},
         {{"sub/out", change_kind::removed}},
         [](const fs::path &dir, option chosen) { extras_as_asked(dir, chosen, {"sub/out"}); }},
        {"extra non-empty directory",
         [](const fs::path &dir, const fs::path &outside) {
             // The whole directory is reported as the single removal sub/old, with no record for
             // what was in it. The two links inside lead out of dir: removal has to unlink them,
             // and one that followed them would change the decoy.
             write_file(dir / "sub" / "old" / "x.txt", "x", rw_owner);
             write_file(dir / "sub" / "old" / "inner" / "y.txt", "y", fs::perms::owner_read);
             fs::create_directory_symlink(outside / "inner", dir / "sub" / "old" / "inner" / "to inner");
             fs::create_symlink(outside / "decoy.bin", dir / "sub" / "old" / "to decoy");
         },
         {}, {},
         {{"sub/old", change_kind::removed}},
         [](const fs::path &dir, option chosen) { extras_as_asked(dir, chosen, {"sub/old"}); }},
        {"extra FIFO and socket, one in the recorded directory",
         [](const fs::path &dir, const fs::path &) {
             // The FIFO lies directly in dir and the socket inside the recorded directory.
             // deep/empty is an entry and must stay, while anything found in it is an extra.
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             make_socket(dir / "deep" / "empty" / "sock");
         },
         {}, {},
         {{"deep/empty/sock", change_kind::removed}, {"fifo", change_kind::removed}},
         [](const fs::path &dir, option chosen) {
             extras_as_asked(dir, chosen, {"fifo", "deep/empty/sock"});
             EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "deep" / "empty")));
         }},
        {"several at once: entries first, then removals in path order",
         [](const fs::path &dir, const fs::path &) {
             // This changes the recorded 0600 to 0700 and leaves the bytes alone, so it is a
             // permissions change by default and no change at all with keep_existing.
             fs::permissions(dir / "a.txt", fs::perms::owner_all);
             fs::remove(dir / "sub" / "b.bin");
             write_file(dir / "zz.txt", "z", rw_owner);
             write_file(dir / "b extra", "b", rw_owner);
             write_file(dir / "deep" / "empty" / "junk", "j", rw_owner);
             write_file(dir / "sub" / "extra.txt", "e", rw_owner);
             // The name begins with that of an entry in the same directory. It must still be seen
             // as an extra, so names have to be compared whole and not by prefix.
             write_file(dir / "sub" / "b.bin.orig", "an old copy", rw_owner);
         },
         {{"a.txt", change_kind::permissions_updated}, {"sub/b.bin", change_kind::created}},
         {{"sub/b.bin", change_kind::created}},
         {{"b extra", change_kind::removed},
          {"deep/empty/junk", change_kind::removed},
          {"sub/b.bin.orig", change_kind::removed},
          {"sub/extra.txt", change_kind::removed},
          {"zz.txt", change_kind::removed}},
         [](const fs::path &dir, option chosen) {
             b_is_right(dir);
             extras_as_asked(dir, chosen, {"zz.txt", "b extra", "deep/empty/junk", "sub/extra.txt", "sub/b.bin.orig"});
         }},
    };
    return states;
}

// Entry changes come first, then removals. For the state with several at once that is 2 changes
// with no option, 1 with keep_existing, and 2 + 5 = 7 with remove_extra.
std::vector<seen_change> expected_changes(const disk_state &state, option chosen) {
    std::vector<seen_change> changes =
        chosen == option::keep_existing ? state.changes_kept : state.changes_by_default;
    if (removes(chosen)) changes.insert(changes.end(), state.removals.begin(), state.removals.end());
    return changes;
}

}  // namespace

// Every state against every option, printing and not: verification returns
// and prints what recreation then does, changing nothing itself; recreation
// leaves the disk as the option asks; a second verification finds nothing;
// and the decoy tree outside dir, which links below dir point into, is
// exactly as it was.
TEST(WalkWithOptions, EveryStateOnDiskAgainstEveryOption) {
    // Ten states, five options and printing on or off make 100 rounds, each in a scratch directory
    // of its own.
    const option all[] = {option::none, option::keep_existing, option::remove_extra, option::backup,
                          option::remove_extra_and_backup};
    for (const disk_state &state : disk_states()) {
        for (option chosen : all) {
            for (bool print : {true, false}) {
                SCOPED_TRACE(std::string(state.what) + ", " + name_of(chosen) + (print ? "" : ", silent"));
                scratch_directory scratch;
                const fs::path dir = scratch / "dir", outside = scratch / "outside";
                // Written before the state is made, because some states link to these files.
                write_decoy(outside);
                // The full tree that the state then damages. printed_by is used here only to keep
                // the lines out of the test's output.
                printed_by([&] { recreate(dir.string(), tree_entries); });
                state.make(dir, outside);
                // Both are taken after the state is made and before any walk. The first covers the
                // decoy alone and is compared after recreation; the second covers dir too and is
                // compared after verification, which may change nothing anywhere.
                const std::string decoy = snapshot(outside), before = snapshot(scratch.path);
                walk_options how = options_for(chosen);
                how.print = print;
                // One list serves both modes, which is what holds verification to announcing
                // exactly what recreation does.
                const std::vector<seen_change> expected = expected_changes(state, chosen);

                // Verification has to run first: after recreation there would be nothing left for
                // it to find.
                walk_result verified = walk_with(dir, walk_mode::verify, how);
                EXPECT_EQ(verified.changes, expected);
                EXPECT_EQ(verified.printed, print ? lines_for(expected, true) : "");
                EXPECT_EQ(snapshot(scratch.path), before) << "verification changed something";

                walk_result recreated = walk_with(dir, walk_mode::recreate, how);
                EXPECT_EQ(recreated.changes, expected);
                EXPECT_EQ(recreated.printed, print ? lines_for(expected, false) : "");
                state.check(dir, chosen);
                // No state alters the bytes of a.txt or removes deep/empty, so both must hold
                // under each option, keep_existing included.
                EXPECT_EQ(read_file(dir / "a.txt"), "x");
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "deep" / "empty")));
                EXPECT_EQ(snapshot(outside), decoy) << "something outside dir was touched";

                // With keep_existing this also shows that a file left different on purpose is not
                // reported on a later run.
                walk_result again = walk_with(dir, walk_mode::verify, how);
                EXPECT_EQ(again.changes, std::vector<seen_change>{});
                EXPECT_EQ(again.printed, "");
            }
        }
    }
}

// The entry functions keep their own lines, naming the last component; the
// forms with options name the path below dir.
TEST(WalkWithOptions, LinesNameThePathBelowDirWhereTheEntryFunctionsNameTheLastComponent) {
    scratch_directory scratch;
    const fs::path dir = scratch / "dir";
    walk_result created = walk_with(dir, walk_mode::recreate, walk_options());
    // The lines follow the order of the rows, not that of the paths: deep/empty is the last row
    // and comes last, though it sorts before sub/b.bin.
    EXPECT_EQ(created.printed,
              "[quennate] \"a.txt\": created\n"
              "[quennate] \"sub/b.bin\": created\n"
              "[quennate] \"deep/empty\": created\n");
    fs::remove(dir / "sub" / "b.bin");
    // The two entries still in order print nothing, so the missing file's line is the whole
    // output.
    EXPECT_EQ(printed_by([&] { recreate(dir.string(), tree_entries); }),
              "[quennate] \"b.bin\": created\n");
}

TEST(WalkWithOptions, AnExistingBackupIsReplacedAndTheBackupIsTheOldInode) {
    scratch_directory scratch;
    const fs::path dir = scratch / "dir", b = dir / "sub" / "b.bin";
    printed_by([&] { recreate(dir.string(), tree_entries); });
    write_file(b, "second", rw_owner);
    write_file(dir / "sub" / "b.bin.bak", "first", rw_owner);
    // Read before the walk, while the edited file still has its own name; afterwards that name
    // belongs to a new inode.
    ino_t old_inode = inode_of(b);
    walk_options how;
    how.backup_suffix = ".bak";
    walk_result result = walk_with(dir, walk_mode::recreate, how);
    EXPECT_EQ(result.changes, (std::vector<seen_change>{{"sub/b.bin", change_kind::content_updated}}));
    EXPECT_EQ(read_file(dir / "sub" / "b.bin.bak"), "second");
    // The same inode shows that the edited file itself became the backup and was not copied.
    EXPECT_EQ(inode_of(dir / "sub" / "b.bin.bak"), old_inode);
    // A count of 1 means the old inode has no further name, such as a temporary one used on the
    // way to the backup.
    EXPECT_EQ(fs::hard_link_count(dir / "sub" / "b.bin.bak"), 1u);
    EXPECT_EQ(read_file(b), b_bytes);
    std::vector<std::string> names;
    // Listing the directory catches a leftover under any name. The names are sorted because
    // iteration order is unspecified.
    for (const auto &item : fs::directory_iterator(dir / "sub")) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.bin", "b.bin.bak"})) << "a temporary was left";
}

// A file with other names has its bits set by writing it anew; that is
// still a bits-only repair, which makes no backup.
TEST(WalkWithOptions, ABitsOnlyRepairOfAHardLinkedFileMakesNoBackup) {
    scratch_directory scratch;
    const fs::path dir = scratch / "dir", b = dir / "sub" / "b.bin";
    printed_by([&] { recreate(dir.string(), tree_entries); });
    fs::permissions(b, rw_owner);
    // The second name lies outside dir. Bits belong to the inode, so a plain chmod of sub/b.bin
    // would change this file too.
    fs::create_hard_link(b, scratch / "other name");
    walk_options how;
    how.backup_suffix = "~";
    walk_result result = walk_with(dir, walk_mode::recreate, how);
    EXPECT_EQ(result.changes, (std::vector<seen_change>{{"sub/b.bin", change_kind::permissions_updated}}));
    EXPECT_FALSE(fs::exists(dir / "sub" / "b.bin~"));
    // Still the user's bits: the walk gave sub/b.bin an inode of its own instead of changing the
    // shared one.
    EXPECT_EQ(permissions_of(scratch / "other name"), rw_owner);
}

TEST(WalkWithOptions, ABackupSuffixThatNamesNoFileBesideIsRefusedBeforeAnything) {
    // An empty suffix would give the backup the file's own name, and one with a slash would place
    // it in another directory.
    for (const char *suffix : {"", "/x", "a/b"}) {
        SCOPED_TRACE(suffix);
        scratch_directory scratch;
        walk_options how;
        how.backup_suffix = suffix;
        for (walk_mode mode : {walk_mode::verify, walk_mode::recreate}) {
            try {
                walk_with(scratch / "dir", mode, how);
                // Reached only when the walk raised nothing, so a missing refusal fails the test
                // rather than passing unseen.
                ADD_FAILURE() << "no error raised";
            } catch (const fs::filesystem_error &error) {
                EXPECT_EQ(error.code(), std::errc::invalid_argument);
                // The error names dir and not an entry, since the option itself is at fault.
                EXPECT_EQ(error.path1(), scratch / "dir");
            }
        }
        // Recreation would have made dir, so its absence shows that the refusal came before any
        // work.
        EXPECT_FALSE(fs::exists(scratch / "dir"));
    }
}

// keep_existing does not even read the file: one the running user may not
// read is kept as well.
TEST(WalkWithOptions, KeepExistingLeavesAnUnreadableFileAlone) {
    scratch_directory scratch;
    const fs::path dir = scratch / "dir";
    printed_by([&] { recreate(dir.string(), tree_entries); });
    // Both the bytes and the bits differ from the record, so without the option this file would be
    // repaired.
    write_file(dir / "a.txt", "y", fs::perms::none);
    walk_options how;
    how.keep_existing = true;
    EXPECT_EQ(walk_with(dir, walk_mode::verify, how).changes, std::vector<seen_change>{});
    EXPECT_EQ(walk_with(dir, walk_mode::recreate, how).changes, std::vector<seen_change>{});
    EXPECT_EQ(permissions_of(dir / "a.txt"), fs::perms::none);
    // The bits are given back only so that the test can read the file.
    fs::permissions(dir / "a.txt", rw_owner);
    EXPECT_EQ(read_file(dir / "a.txt"), "y");
}

// With remove_extra a missing dir has nothing extra; an empty unit's walk
// removes everything below dir, and dir stays.
TEST(WalkWithOptions, RemoveExtraBelowAMissingDirAndWithNoEntries) {
    scratch_directory scratch;
    walk_options how;
    how.remove_extra = true;
    walk_result missing = walk_with(scratch / "dir", walk_mode::verify, how);
    // The three changes are the three entries that would be created; a missing dir adds no removal
    // and no error.
    EXPECT_EQ(missing.changes.size(), 3u);
    EXPECT_FALSE(fs::exists(scratch / "dir"));

    // With no rows, nothing below dir is recorded, so everything there counts as extra.
    const test_table nothing{};
    write_file(scratch / "dir" / "one", "1", rw_owner);
    write_file(scratch / "dir" / "two" / "three", "3", rw_owner);
    walk_result emptied = walk_with(scratch / "dir", walk_mode::recreate, how, nothing);
    // The directory two is one removal, and two/three gets no record of its own.
    EXPECT_EQ(emptied.changes, (std::vector<seen_change>{{"one", change_kind::removed},
                                                         {"two", change_kind::removed}}));
    EXPECT_TRUE(fs::is_directory(scratch / "dir"));
    EXPECT_TRUE(fs::is_empty(scratch / "dir"));
}

// An extra that cannot be removed stops the walk with an error naming it;
// what was removed before it has its line.
TEST(WalkWithOptions, AnExtraThatCannotBeRemovedIsAnErrorNamingIt) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes anything; the unprivileged run covers this";
    scratch_directory scratch;
    const fs::path dir = scratch / "dir";
    printed_by([&] { recreate(dir.string(), tree_entries); });
    // Sorts before "locked" and is therefore removed first, which gives the walk one finished
    // change before the error.
    write_file(dir / "b extra", "b", rw_owner);
    write_file(dir / "locked" / "inside", "i", rw_owner);
    // Readable and searchable but not writable: the walk can list the directory and reach the
    // file, but unlinking a name in it is denied. The file's own bits play no part in that.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    walk_options how;
    how.remove_extra = true;
    // Declared outside the lambda because run_walk fills it before the error leaves, and it is
    // checked after the catch.
    std::vector<seen_change> changes;
    std::string printed = printed_by([&] {
        try {
            run_walk(dir, walk_mode::recreate, how, changes);
            ADD_FAILURE() << "no error raised";
        } catch (const fs::filesystem_error &error) {
            // The path is that of the file that could not be unlinked, not of the extra directory
            // it lies in.
            EXPECT_EQ(error.path1(), dir / "locked" / "inside") << error.what();
            EXPECT_EQ(error.code(), std::errc::permission_denied);
            // The call that failed is named, as everywhere in the runtime.
            EXPECT_EQ(std::string(error.what()).rfind("filesystem error: cannot remove: unlinkat failed: ", 0), 0u)
                << error.what();
        }
    });
    // Neither locked nor its content appears, in the lines or in the records: a removal is noted
    // only once it is complete.
    EXPECT_EQ(printed, "[quennate] \"b extra\": removed\n");
    EXPECT_EQ(changes, (std::vector<seen_change>{{"b extra", change_kind::removed}}));
    // Write permission is restored so that the scratch directory can be cleared.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(read_file(dir / "locked" / "inside"), "i");
}

namespace {

// A process holding a shared lock on path, as a live run holds its
// temporary, until the object goes.
struct lock_holder {
    pid_t child = -1;
    // The child blocks reading from this pipe, which keeps its descriptor open and so its lock
    // held.
    int release[2] = {-1, -1};
    explicit lock_holder(const fs::path &path) {
        // The child reports over this second pipe whether it got the lock, so the constructor
        // returns only after the lock is in place. Without that wait the walk could reach the file
        // first and find it unlocked.
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        child = ::fork();
        if (child == 0) {
            // The child opens the file itself, since a flock lock belongs to the open file and not
            // to its path.
            int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
            // One byte, y or n, tells the parent the outcome; a failed open counts as n.
            char c = fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y') << "the holder could not lock " << path;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // Not copyable, because a second destructor would release, close and wait for the same child
    // again. The test keeps its holders behind unique_ptr for this reason.
    lock_holder(const lock_holder &) = delete;
    lock_holder &operator=(const lock_holder &) = delete;
    ~lock_holder() {
        // A byte, not the end of the pipe: a holder forked later has its end too.
        (void)!::write(release[1], "x", 1);
        ::close(release[1]);
        ::close(release[0]);
        // Waiting reaps the child and makes sure that the lock is gone once the destructor
        // returns.
        int status = 0;
        ::waitpid(child, &status, 0);
    }
};

// A named temporary made the way a unit makes one, by a child killed with
// SIGKILL while it holds it: what a run killed part-way leaves.
std::string left_by_a_killed_run(const fs::path &directory) {
    // Carries the temporary's name out of the child, which has no other way to tell it before it
    // dies.
    int names[2];
    EXPECT_EQ(::pipe(names), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        char name[temporary_name_room] = "";
        // The same call a unit makes, so both the name and the lock are the real ones. The
        // descriptor is left open on purpose: the kill has to strike while the file is held.
        int fd = open_held_named_temporary(dir, unit_temporary_prefix, O_WRONLY, name);
        (void)!::write(names[1], name, sizeof name);
        (void)fd;
        ::raise(SIGKILL);
    }
    char name[temporary_name_room] = "";
    // The child sends the whole buffer, padding included, so a full-sized read is expected
    // whatever the name's length.
    EXPECT_EQ(::read(names[0], name, sizeof name), static_cast<ssize_t>(sizeof name));
    int status = 0;
    ::waitpid(child, &status, 0);
    // SIGKILL cannot be caught, so no cleanup ran in the child and the file stays behind with its
    // lock released by the system.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ::close(names[0]);
    ::close(names[1]);
    EXPECT_TRUE(is_temporary_name(name, std::strlen(name), unit_temporary_prefix)) << name;
    return name;
}

}  // namespace

// A run killed part-way may leave a named temporary: the next run that
// writes a file in that directory removes it, and with remove_extra every
// directory's go, none reported as a change. One a live run holds stays,
// and so does whatever merely has the name: a link (never followed), a FIFO
// (never opened), a directory, each an ordinary extra with remove_extra.
TEST(WalkWithOptions, StaleTemporariesGoAndLiveOnesStay) {
    enum class what { stale, killed, held, link, fifo, directory, near_name };
    // removed_where_written marks what is swept, without a record, from a directory the walk
    // writes a file in, and from any directory with remove_extra. extra_with_remove_extra marks
    // what goes only with that option and is then reported. The held temporary has neither, so it
    // must stay in both rounds.
    struct case_row {
        what standing;
        const char *label;
        bool removed_where_written, extra_with_remove_extra;
    } cases[] = {
        {what::stale, "made by hand, no lock", true, false},
        {what::killed, "left by a run killed with SIGKILL", true, false},
        {what::held, "held by a live run", false, false},
        {what::link, "a symbolic link to a file outside", false, true},
        {what::fifo, "a FIFO", false, true},
        {what::directory, "a directory", false, true},
        {what::near_name, "five letters: not the temporaries' form", false, true},
    };
    for (const case_row &row : cases)
        for (bool remove_extra : {false, true}) {
            SCOPED_TRACE(std::string(row.label) + (remove_extra ? ", remove_extra" : ""));
            scratch_directory scratch;
            fs::path dir = scratch / "dir", outside = scratch / "outside";
            write_file(outside, "outside", rw_owner);
            write_file(dir / "a.txt", "old bytes", rw_owner);  // written anew: dir is swept
            write_file(dir / "sub" / "b.bin", b_bytes, fs::perms::owner_all);  // right: sub is not
            // Made beforehand so that the entry is already right and adds no change to the
            // expected list.
            fs::create_directories(dir / "deep" / "empty");
            std::vector<fs::path> temporaries;
            // One temporary goes into the directory that is written in and one into the directory
            // that is not, which tells the sweep after a write from the one remove_extra does.
            for (const fs::path &in : {dir, dir / "sub"}) {
                // The form wants six characters after the prefix: aB3xYz fits, and abcde with five
                // does not. A killed run's name is whatever the child picked.
                std::string name = row.standing == what::killed      ? left_by_a_killed_run(in)
                                   : row.standing == what::near_name ? ".quennate-abcde"
                                                                     : ".quennate-aB3xYz";
                fs::path temporary = in / name;
                temporaries.push_back(temporary);
                if (row.standing == what::link) fs::create_symlink(outside, temporary);
                else if (row.standing == what::fifo) ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
                else if (row.standing == what::directory) fs::create_directory(temporary);
                else if (row.standing != what::killed) write_file(temporary, "half a file", rw_owner);
            }
            // Taken only after both files exist, and kept to the end of the round, so the locks
            // outlast the walk and the checks.
            std::vector<std::unique_ptr<lock_holder>> holders;
            if (row.standing == what::held)
                for (const fs::path &temporary : temporaries)
                    holders.push_back(std::make_unique<lock_holder>(temporary));
            walk_options how;
            how.remove_extra = remove_extra;
            walk_result result = walk_with(dir, walk_mode::recreate, how);
            std::vector<seen_change> expected{{"a.txt", change_kind::content_updated}};
            for (const fs::path &temporary : temporaries) {
                bool in_dir = temporary.parent_path() == dir;
                bool extra = remove_extra && row.extra_with_remove_extra;
                // A stale temporary in sub without remove_extra: extra is false, in_dir is false,
                // so it stays. With remove_extra it goes, but extra is still false and no record
                // is expected. A FIFO goes only with remove_extra, and then extra is true.
                bool gone = extra || (row.removed_where_written && (in_dir || remove_extra));
                EXPECT_EQ(fs::exists(fs::symlink_status(temporary)), !gone) << temporary;
                if (extra)
                    expected.push_back({fs::relative(temporary, dir).generic_string(), change_kind::removed});
            }
            // The first element is the entry's change, which comes before the removals whatever
            // its path; only what follows it is in path order.
            std::sort(expected.begin() + 1, expected.end(),
                      [](const seen_change &a, const seen_change &b) { return a.path < b.path; });
            EXPECT_EQ(result.changes, expected);
            // In the round with the link this is the link's target, so neither the sweep nor the
            // removal may have gone through it.
            EXPECT_EQ(read_file(outside), "outside");
            EXPECT_EQ(read_file(dir / "a.txt"), "x");
        }
}

namespace {

// The error a walk with options raises, with its changes so far.
struct walk_failure {
    // Copied out of the exception, which is gone once its handler ends.
    std::string what;
    fs::path path;
    std::error_code code;
    std::vector<seen_change> changes;
};

// Runs a walk that is expected to fail. If it does not, the test is marked failed and the text,
// path and code come back empty, so the caller's own checks still run.
walk_failure failure_of(const fs::path &dir, walk_mode mode, const walk_options &how,
                        const stored_table &entries = tree_entries) {
    walk_failure failed;
    printed_by([&] {
        try {
            // The changes arrive through the reference even though the call throws, because
            // run_walk fills them before rethrowing.
            run_walk(dir, mode, how, failed.changes, entries);
            ADD_FAILURE() << "no error raised";
        } catch (const fs::filesystem_error &error) {
            failed.what = error.what();
            failed.path = error.path1();
            failed.code = error.code();
        }
    });
    return failed;
}

const char *name_of(walk_mode mode) { return mode == walk_mode::verify ? "verify" : "recreate"; }

}  // namespace

// A backup must never take an entry's name: with entries a and a.orig, the
// user's a.orig would be replaced by the old a. Whatever the suffix would
// clash with (an entry's file, a recorded directory, a directory an entry
// lies in), the walk is refused before anything is looked at, both the
// user's edits staying as they were.
TEST(WalkWithOptions, ABackupSuffixThatWouldGiveABackupAnEntrysNameIsRefusedBeforeAnything) {
    const struct {
        const char *what;
        std::vector<test_entry> rows;
        // In each row it is a file's path with .orig added: a gives a.orig, and sub/a gives
        // sub/a.orig. In the second row the top-level a.orig is no clash, since no file a lies
        // beside it; names are weighed within one directory.
        const char *taken;  // the entry whose name a backup would take, below dir
    } cases[] = {
        {"an entry's file",
         {{"a", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}, {"a.orig", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}}, "a.orig"},
        {"a recorded directory",
         {{"a.orig", nullptr, 0, 0, 0, 0}, {"sub/a", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}, {"sub/a.orig", nullptr, 0, 0, 0, 0}},
         "sub/a.orig"},
        {"a directory an entry lies in",
         {{"a", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}, {"a.orig/inner", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}}, "a.orig"},
    };
    for (const auto &c : cases) {
        const test_table entries(c.rows);
        for (walk_mode mode : {walk_mode::verify, walk_mode::recreate}) {
            SCOPED_TRACE(std::string(c.what) + ", " + name_of(mode));
            scratch_directory scratch;
            const fs::path dir = scratch / "dir";
            printed_by([&] { recreate(dir.string(), entries); });
            // Each file gets bytes of its own, so a walk that was not refused would have something
            // to back up and would lose one of the edits. Directory rows have no text and are
            // skipped.
            for (const test_entry &row : c.rows)
                if (row.text) write_file(dir / row.path, std::string("edited ") + row.path, rw_owner);
            const std::string before = snapshot(scratch.path);
            walk_options how;
            how.backup_suffix = ".orig";
            // Switched on so that the refusal is shown to come before removals as well as before
            // repairs.
            how.remove_extra = true;
            walk_failure failed = failure_of(dir, mode, how, entries);
            EXPECT_EQ(failed.code, std::errc::invalid_argument) << failed.what;
            EXPECT_EQ(failed.path, dir / c.taken) << failed.what;
            EXPECT_NE(failed.what.find("the backup suffix would give a backup the name of an entry"),
                      std::string::npos)
                << failed.what;
            EXPECT_EQ(failed.changes, std::vector<seen_change>{});
            EXPECT_EQ(snapshot(scratch.path), before) << "something was changed";
        }
    }
}

// A name that is as long as the system allows has no room for the suffix:
// verifying says so as recreating does, instead of "would be updated", and
// the file stays as it was.
TEST(WalkWithOptions, ABackupNameLongerThanTheSystemAllowsIsAnErrorInVerifyAsInRecreation) {
    // Linux file systems commonly allow 255 bytes in a name: 252 fits, with .orig it is 257 and
    // too long, and with ~ it is 253 and fits again.
    const std::string name(252, 'n');
    const test_table entries{{name.c_str(), "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}};
    for (walk_mode mode : {walk_mode::verify, walk_mode::recreate}) {
        SCOPED_TRACE(name_of(mode));
        scratch_directory scratch;
        const fs::path dir = scratch / "dir";
        printed_by([&] { recreate(dir.string(), entries); });
        // The backup matters only when the content differs; with the recorded bytes no backup name
        // would be needed.
        write_file(dir / name, "edited", rw_owner);
        const std::string before = snapshot(scratch.path);
        walk_options how;
        how.backup_suffix = ".orig";
        walk_failure failed = failure_of(dir, mode, how, entries);
        EXPECT_EQ(failed.code, std::errc::filename_too_long) << failed.what;
        // The path is the entry's, not the name the backup would have had.
        EXPECT_EQ(failed.path, dir / name);
        EXPECT_NE(failed.what.find("cannot keep a backup of the file"), std::string::npos) << failed.what;
        EXPECT_EQ(snapshot(scratch.path), before);
        how.backup_suffix = "~";  // room for this one
        EXPECT_EQ(walk_with(dir, mode, how, entries).changes,
                  (std::vector<seen_change>{{name, change_kind::content_updated}}));
    }
}

// The working directory is the caller's: an empty dir names no directory,
// and the forms with options refuse it before anything is done, remove_extra
// above all, where the entry functions keep taking it for ".".
TEST(WalkWithOptions, AnEmptyDirIsRefusedBeforeAnything) {
    scratch_directory scratch;
    write_file(scratch / "callers.txt", "the caller's", rw_owner);
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    const fs::path working = fs::current_path();
    fs::current_path(scratch.path);
    const std::string before = snapshot(scratch.path);
    for (walk_mode mode : {walk_mode::verify, walk_mode::recreate}) {
        for (bool durable : {false, true}) {
            SCOPED_TRACE(std::string(name_of(mode)) + (durable ? ", durable" : ""));
            walk_options how;
            // The worst case: if an empty dir were taken for the current directory, callers.txt
            // would count as an extra and be removed.
            how.remove_extra = true;
            std::string noted;
            how.changes = &noted;
            try {
                // Called directly rather than through run_walk, which fixes the durable argument
                // to false.
                printed_by([&] { walk_with_options("", tree_entries, mode, how, durable); });
                ADD_FAILURE() << "no error raised";
            } catch (const fs::filesystem_error &error) {
                EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << error.what();
                EXPECT_EQ(error.path1(), fs::path()) << error.what();
            }
            EXPECT_EQ(noted, "");
            EXPECT_EQ(snapshot(scratch.path), before) << "the working directory was changed";
        }
    }
    // Also needed before the scratch directory goes, so that the process is not left in a removed
    // directory.
    fs::current_path(working);
}

// An error part-way leaves the changes made before it in the walk's records,
// which the unit hands over with the error: print off, the caller learns of
// them there alone.
TEST(WalkWithOptions, AnErrorPartWayKeepsTheChangesMadeBeforeIt) {
    scratch_directory scratch;
    const fs::path dir = scratch / "dir";
    fs::create_directories(dir / "sub");
    // A FIFO where a file belongs is an error in either mode. It stands at the second row, so the
    // walk has dealt with a.txt by then and has not reached deep/empty.
    ASSERT_EQ(::mkfifo((dir / "sub" / "b.bin").c_str(), 0600), 0);
    walk_options how;
    how.print = false;
    // Verification goes first and writes nothing, so a.txt is still missing for recreation and
    // both report it as created.
    for (walk_mode mode : {walk_mode::verify, walk_mode::recreate}) {
        SCOPED_TRACE(name_of(mode));
        walk_failure failed = failure_of(dir, mode, how);
        EXPECT_EQ(failed.path, dir / "sub" / "b.bin") << failed.what;
        EXPECT_EQ(failed.changes, (std::vector<seen_change>{{"a.txt", change_kind::created}}));
    }
    EXPECT_EQ(read_file(dir / "a.txt"), "x");
}

// Each message names the system call that failed, in the words the
// runtime's errors use: "cannot <do what>: <call> failed: <reason>".
TEST(WalkWithOptions, MessagesNameTheCallThatFailed) {
    // Longer than the 255 bytes a name may commonly have, so the lookup itself fails before
    // anything is created.
    const std::string long_name(300, 'l');
    const std::string long_file = "sub/" + long_name, long_directory = long_name + "/file";
    const test_table long_file_entries{{long_file.c_str(), "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}};
    const test_table long_directory_entries{{long_directory.c_str(), "eA==", 4, 3, 0xaf63f54c86021707ull, 0600}};
    const struct {
        // A reference, so the tables declared above have to live as long as the cases do.
        const char *what;
        const stored_table &entries;
        std::function<void(const fs::path &dir)> arrange;
        walk_options how;
        std::string named;  // below dir
        std::string says;
        // Defaults to false, so only the rows that depend on a denied permission need to give it.
        bool needs_unprivileged = false;  // root may write anywhere
    } cases[] = {
        {"a name too long to look up", long_file_entries, [](const fs::path &dir) { fs::create_directories(dir / "sub"); },
         walk_options(), long_file, "cannot look up the file: fstatat failed: File name too long"},
        {"a directory's name too long to look up", long_directory_entries,
         [](const fs::path &dir) { fs::create_directories(dir); }, walk_options(), long_name,
         "cannot look up the directory: fstatat failed: File name too long"},
        {"a directory where the backup goes", tree_entries,
         [](const fs::path &dir) {
             write_file(dir / "sub" / "b.bin", "edited", rw_owner);
             // A non-empty directory stands at the backup's name. Renaming a file over a directory
             // fails with EISDIR, and the error still names the file being backed up.
             write_file(dir / "sub" / "b.bin~" / "inside", "in the way", rw_owner);
         },
         [] {
             // Called on the spot, so that the row's initializer can set a single field of the
             // options.
             walk_options how;
             how.backup_suffix = "~";
             return how;
         }(),
         "sub/b.bin", "cannot keep a backup of the file: renameat failed: Is a directory"},
        {"a directory the running user may not write in", tree_entries,
         [](const fs::path &dir) {
             fs::create_directories(dir / "sub");
             // The directory can be searched, so the lookup of b.bin succeeds in finding it
             // missing, and the first call that needs write permission is the one creating the
             // temporary.
             fs::permissions(dir / "sub", fs::perms::owner_read | fs::perms::owner_exec);
         },
         walk_options(), "sub/b.bin",
         "cannot create a temporary file in the file's directory: openat failed: Permission denied", true},
        {"a directory the running user may not create a directory in", tree_entries,
         [](const fs::path &dir) {
             // Both files are made right beforehand so that the walk gets past them without
             // writing; the first thing it then needs in the read-only dir is the directory deep.
             write_file(dir / "a.txt", "x", rw_owner);
             write_file(dir / "sub" / "b.bin", b_bytes, fs::perms::owner_all);
             fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         },
         walk_options(), "deep", "cannot create the directory: mkdirat failed: Permission denied", true},
    };
    for (const auto &c : cases) {
        if (c.needs_unprivileged && ::geteuid() == 0) continue;  // the unprivileged run has it
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        const fs::path dir = scratch / "dir";
        c.arrange(dir);
        walk_options how = c.how;
        how.print = false;
        walk_failure failed = failure_of(dir, walk_mode::recreate, how, c.entries);
        // Full access is added back before anything else is looked at: the next line and the
        // removal of the scratch directory depend on it.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        if (fs::exists(dir / "sub")) fs::permissions(dir / "sub", fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(failed.path, dir / c.named) << failed.what;
        // Only a part is searched for, because the standard library puts its own text and the path
        // around the message.
        EXPECT_NE(failed.what.find(c.says), std::string::npos) << failed.what;
    }
}
