// Archive units (quennate --archive and its parts): the tree as it is, with
// links, times, directory bits and hard links, restored and compared with
// rsync; every difference seen by verification and repaired by recreation;
// times on a filesystem that keeps coarser ones; and the default unit's text
// as it was before archive mode existed.
#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>
#include <string>
#include <vector>

#include "generator.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

void expect_success(const command_result &result, const std::string &what) {
    EXPECT_EQ(result.status, 0) << what << "\nstdout:\n" << result.out << "\nstderr:\n" << result.err;
}

// text without the runtime pasted into it (which archive mode had to grow),
// the digests of the runtime's text in the namespaces' names made
// "DIGEST", and every occurrence of place made "OUTDIR".
std::string without_runtime(std::string text, const std::string &place = "") {
    const std::string runtime = quennate::runtime_text_for_unit(false);
    std::size_t at = text.find(runtime);
    if (at != std::string::npos) text.erase(at, runtime.size());
    for (std::size_t found; !place.empty() && (found = text.find(place)) != std::string::npos;)
        text.replace(found, place.size(), "OUTDIR");
    // Also within a name (the header's guards end in the runtime's).
    return std::regex_replace(text, std::regex("(unit|v)_[0-9a-f]{16}\\b"), "$1_DIGEST");
}

std::string digest_of(const std::string &text) {
    quennate::text_digest digest;
    digest.add(text);
    return digest.hex();
}

// What the default units hold without archive mode: every text but the
// runtime's (and the names made from its digest), as digests, taken from
// the generator before archive mode and carried over each change of the
// default text since (the paths and texts in runs within the literal
// limits, the text_at column, the 64-bit offsets' define, read_file's size
// note, the check column, the API's types named from the runtime's and the
// thin calls). A unit made without --archive must keep them.
TEST(DefaultUnitText, CheckedInUnitsAreAsBeforeArchiveMode) {
    const fs::path generated = project_source_dir() / "generated";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"_original.hpp", "2e53a0ddd03e7bd0"},
        {"_original.cpp", "d7b847c5d75c4d76"},
        {"_test1.hpp", "4f37eb6d38ebac9e"},
        {"_test1.cpp", "a029072f06a604f0"},
    };
    for (const auto &[name, digest] : expected)
        EXPECT_EQ(digest_of(without_runtime(read_file(generated / name))), digest) << name;
}

TEST(DefaultUnitText, RawUnitIsAsBeforeArchiveMode) {
    scratch_directory scratch;
    write_fixture_tree(scratch / "original");
    fs::create_symlink("test1.txt", scratch / "original" / "link to a file");
    expect_success(generate_unit(scratch / "original", scratch / "unit", "--raw"), "generate");
    const std::string place = (scratch / "unit").string();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"_original.hpp", "2e53a0ddd03e7bd0"},
        {"_original.cpp", "3c7e680bb9022b35"},
        {"_original.data.cpp", "b3b7736a2c1e0770"},
        {"_original.bin", "9618a8b3a6d80ed6"},
    };
    for (const auto &[name, digest] : expected)
        EXPECT_EQ(digest_of(without_runtime(read_file(scratch / "unit" / name), place)), digest) << name;
}

// ---- Archive units end to end ----------------------------------------------

// main(mode, dir...): "recreate DIR", "verify DIR" (the forms with options,
// each change then printed as "change KIND PATH"), "find PATH..." and
// "list", over the unit "tree".
const char *archive_main = R"main(#include "_tree.hpp"
#include <cstdio>
#include <string>
int main(int argc, char **argv) {
    std::string mode = argv[1];
    if (mode == "find") {
        for (int i = 2; i < argc; ++i) {
            std::string_view bytes;
            bool found = recreate_tree::find_file(argv[i], bytes);
            std::string read;
            bool read_found = recreate_tree::read_file(argv[i], read);
            if (found != read_found || (found && read != bytes)) return 3;
            std::printf("%s=%s\n", argv[i], found ? std::string(bytes).c_str() : "(none)");
        }
        return 0;
    }
    if (mode == "list") {
        for (const auto &file : recreate_tree::list_files()) std::printf("%s\n", file.path.c_str());
        return 0;
    }
    recreate_tree::options how;
    auto changes = mode == "verify" ? recreate_tree::verify_tree(argv[2], how) : recreate_tree::recreate_tree(argv[2], how);
    for (const auto &each : changes) std::printf("change %d %s\n", static_cast<int>(each.what), each.path.c_str());
    return 0;
}
)main";

// The two storage forms, as generator options.
const std::vector<std::string> storage_forms = {"", "--raw"};

// An archive unit of the directory input (named "tree") made in outdir
// with options, and its program.
struct archive_program {
    fs::path program;
    archive_program(const fs::path &input, const fs::path &outdir, const std::string &options) {
        expect_success(generate_unit(input, outdir, "-q " + options), "generate");
        write_file(outdir / "main.cpp", archive_main, rw_owner);
        std::vector<fs::path> sources = unit_sources(outdir, "tree");
        sources.insert(sources.begin(), outdir / "main.cpp");
        program = outdir / "program";
        expect_success(compile_program(sources, outdir, program, "g++ -std=c++17 -O0 -Wall -Wextra -Wpedantic -Werror"),
                       "compile");
    }
    command_result run(const std::string &mode, const fs::path &dir) const {
        return run_shell(shell_quoted(program.string()) + " " + mode + " " + shell_quoted(dir.string()));
    }
};

// What rsync -aH --checksum would still do to make target the tree at
// source: nothing when the two are the same. dir itself is the caller's,
// so target takes source's bits and time first.
std::string rsync_differences(const fs::path &source, const fs::path &target) {
    command_result same_top = run_shell("chmod --reference=" + shell_quoted(source.string()) + " " +
                                        shell_quoted(target.string()) + " && touch -r " +
                                        shell_quoted(source.string()) + " " + shell_quoted(target.string()));
    EXPECT_EQ(same_top.status, 0) << same_top.err;
    command_result rsync = run_shell("rsync -aH --checksum -n -i " + shell_quoted(source.string() + "/") + " " +
                                     shell_quoted(target.string() + "/"));
    EXPECT_EQ(rsync.status, 0) << rsync.err;
    return rsync.out;
}

void in_shell(const fs::path &dir, const std::string &commands) {
    command_result done = run_shell("cd " + shell_quoted(dir.string()) + " && " + commands);
    ASSERT_EQ(done.status, 0) << commands << "\n" << done.err;
}

bool has_rsync() { return run_shell("command -v rsync").status == 0; }

// Trees to restore exactly, each made by shell commands in an empty "tree".
struct archive_tree {
    const char *name;
    const char *commands;
};

const archive_tree archive_trees[] = {
    {"links of every kind",
     "echo one > file && mkdir -p dir/sub && echo two > dir/sub/deep && ln -s file relative && "
     "ln -s /etc/hostname absolute && ln -s nowhere dangling && ln -s /nowhere/at/all absolute_dangling && "
     "ln -s dir to_directory && ln -s relative chain && ln -s ../file dir/up && ln -s loop loop && "
     "ln -s 'with space' 'link with space' && ln -s to_directory/sub/deep through_a_link"},
    {"directory bits",
     "mkdir private shared readonly search sticky && echo s > private/secret && echo g > shared/file && "
     "mkdir readonly/inner && echo r > readonly/inner/file && echo r > readonly/file && "
     "chmod 0700 private && chmod 2775 shared && chmod 0555 readonly/inner readonly && chmod 0711 search && "
     "chmod 1777 sticky"},
    {"hard-link groups across directories",
     "mkdir -p x y/z && echo group > x/one && ln x/one y/two && ln x/one y/z/three && echo pair > a && "
     "ln a b && echo group > same_bytes_not_linked && chmod 0600 a"},
    {"nanosecond times on files, links and directories",
     "mkdir -p d/e && echo t > d/e/f && echo u > g && ln -s g link && "
     "touch -d '2001-02-03 04:05:06.123456789' d/e/f && touch -d '1999-12-31 23:59:59.999999999' g && "
     "touch -h -d '2010-10-10 10:10:10.000000001' link && touch -d '2005-05-05 05:05:05.5' d/e && "
     "touch -d '1970-01-01 00:00:01.000000002' d"},
};

class ArchiveTrees : public ::testing::TestWithParam<std::string> {};

// Each tree, restored by a unit made with --archive, is the input as
// rsync -aH sees it; a second run changes and prints nothing, and
// verification finds nothing.
TEST_P(ArchiveTrees, RestoredAsRsyncSeesThem) {
    if (!has_rsync()) GTEST_SKIP() << "rsync is not installed";
    for (const archive_tree &tree : archive_trees) {
        SCOPED_TRACE(tree.name);
        scratch_directory scratch;
        fs::create_directories(scratch / "tree");
        in_shell(scratch / "tree", tree.commands);
        archive_program unit(scratch / "tree", scratch / "unit", "-a " + GetParam());
        command_result first = unit.run("recreate", scratch / "out");
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(rsync_differences(scratch / "tree", scratch / "out"), "");
        command_result second = unit.run("recreate", scratch / "out");
        EXPECT_EQ(second.out, "");
        command_result verified = unit.run("verify", scratch / "out");
        EXPECT_EQ(verified.out, "");
    }
}

// The system's time-zone database: hundreds of links, many hard links on
// some systems.
TEST_P(ArchiveTrees, TheSystemsZoneinfoTree) {
    if (!has_rsync()) GTEST_SKIP() << "rsync is not installed";
    if (!fs::is_directory("/usr/share/zoneinfo")) GTEST_SKIP() << "tzdata is not installed";
    scratch_directory scratch;
    in_shell(scratch.path, "cp -a /usr/share/zoneinfo tree");
    archive_program unit(scratch / "tree", scratch / "unit", "-a " + GetParam());
    command_result first = unit.run("recreate", scratch / "out");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(rsync_differences(scratch / "tree", scratch / "out"), "");
    EXPECT_EQ(unit.run("recreate", scratch / "out").out, "");
}

INSTANTIATE_TEST_SUITE_P(BothForms, ArchiveTrees, ::testing::ValuesIn(storage_forms),
                         [](const auto &info) { return info.param.empty() ? std::string("base64") : std::string("raw"); });

// The tree the differences are made in: a file and its hard link in
// another directory, a link, a private directory, a directory a link gets
// planted at, every time set.
const char *difference_tree =
    "echo alpha > a && echo bravo > b && ln -s a cur && mkdir priv x place && chmod 0700 priv && "
    "echo s > priv/secret && ln a x/hard && echo i > place/inside && "
    "touch -h -d '2001-01-01 01:01:01.1' a b cur priv/secret place/inside && touch -d '2002-02-02 02:02:02.2' priv x place";

struct expected_change {
    const char *path;
    const char *outcome;
    int kind;  // the header's outcome
};

struct difference {
    const char *name;
    const char *commands;  // run in the restored tree; DECOY names the outside directory
    std::vector<expected_change> changes;
};

const std::vector<difference> differences = {
    {"link target", "rm cur && ln -s b cur", {{"cur", "updated (target changed)", 1}}},
    {"file time", "touch -d '2003-03-03 03:03:03' b", {{"b", "updated (time changed)", 4}}},
    {"link time", "touch -h -d '2003-03-03 03:03:03' cur", {{"cur", "updated (time changed)", 4}}},
    {"directory bits", "chmod 0755 priv", {{"priv", "updated (permissions changed)", 2}}},
    {"directory bits, set-group-ID", "chmod 2700 priv", {{"priv", "updated (permissions changed)", 2}}},
    {"directory time", "touch -d '2003-03-03 03:03:03' priv", {{"priv", "updated (time changed)", 4}}},
    {"broken hard link", "rm x/hard && cp -p a x/hard && touch -d '2002-02-02 02:02:02.2' x",
     {{"x/hard", "updated (hard link restored)", 5}}},
    {"missing link", "rm cur", {{"cur", "created", 0}}},
    {"a link where a file goes", "rm b && ln -s a b", {{"b", "updated (hash changed)", 1}}},
    {"a file where a link goes", "rm cur && cp -p a cur", {{"cur", "updated (target changed)", 1}}},
    {"a link planted where a directory goes", "rm -r place && ln -s \"$DECOY\" place",
     {{"place/inside", "created", 0}, {"place", "created", 0}}},
};

class ArchiveDifferences : public ::testing::TestWithParam<std::string> {};

// Each difference: verification reports it and changes nothing, recreation
// repairs it and reports the same, the next run is quiet, and the decoy a
// planted link pointed at is as it was.
TEST_P(ArchiveDifferences, ReportedRepairedThenQuiet) {
    if (!has_rsync()) GTEST_SKIP() << "rsync is not installed";
    scratch_directory scratch;
    fs::create_directories(scratch / "tree");
    in_shell(scratch / "tree", difference_tree);
    archive_program unit(scratch / "tree", scratch / "unit", "-a " + GetParam());
    for (const difference &each : differences) {
        SCOPED_TRACE(each.name);
        const fs::path out = scratch / "out", decoy = scratch / "decoy";
        remove_tree(out);
        remove_tree(decoy);
        fs::create_directories(decoy);
        in_shell(decoy, "echo decoy > inside && chmod 0751 . && touch -d '1990-01-01 00:00:00' inside .");
        const std::string decoy_before = run_shell("stat -c '%a %Y %y' " + shell_quoted(decoy.string()) + " " +
                                                   shell_quoted((decoy / "inside").string())).out;
        ASSERT_EQ(unit.run("recreate", out).status, 0);
        in_shell(out, "DECOY=" + shell_quoted(decoy.string()) + " && " + each.commands);
        std::string lines, would_be, records;
        for (const expected_change &change : each.changes) {
            lines += "[quennate] \"" + std::string(change.path) + "\": " + change.outcome + "\n";
            would_be += "[quennate] \"" + std::string(change.path) + "\": would be " + change.outcome + "\n";
            records += "change " + std::to_string(change.kind) + " " + change.path + "\n";
        }
        command_result verified = unit.run("verify", out);
        EXPECT_EQ(verified.out, would_be + records) << verified.err;
        EXPECT_EQ(unit.run("verify", out).out, would_be + records) << "verification changed something";
        command_result repaired = unit.run("recreate", out);
        EXPECT_EQ(repaired.out, lines + records) << repaired.err;
        EXPECT_EQ(unit.run("recreate", out).out, "");
        EXPECT_EQ(rsync_differences(scratch / "tree", out), "");
        EXPECT_EQ(run_shell("stat -c '%a %Y %y' " + shell_quoted(decoy.string()) + " " +
                            shell_quoted((decoy / "inside").string())).out,
                  decoy_before);
        EXPECT_EQ(read_file(decoy / "inside"), "decoy\n");
    }
}

INSTANTIATE_TEST_SUITE_P(BothForms, ArchiveDifferences, ::testing::ValuesIn(storage_forms),
                         [](const auto &info) { return info.param.empty() ? std::string("base64") : std::string("raw"); });

// Times on a filesystem that keeps whole seconds (ext4 with 128-byte
// inodes, loop-mounted in a private mount namespace): recorded to the
// nanosecond, they settle at what it keeps, so a second run is quiet.
TEST(ArchiveTimes, SettleOnAFilesystemWithCoarseTimes) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop filesystem needs root";
    if (run_shell("command -v mkfs.ext4 && command -v unshare").status != 0)
        GTEST_SKIP() << "mkfs.ext4 or unshare is not installed";
    scratch_directory scratch;
    fs::create_directories(scratch / "tree");
    in_shell(scratch / "tree", "mkdir d && echo f > d/f && ln -s d/f link && "
                               "touch -h -d '2001-02-03 04:05:06.123456789' d/f link && touch -d '2001-02-03 04:05:07.5' d");
    for (const std::string &form : storage_forms) {
        SCOPED_TRACE(form);
        archive_program unit(scratch / "tree", scratch / ("unit" + form), "-a " + form);
        const fs::path image = scratch / "image", mount = scratch / "mnt";
        fs::create_directories(mount);
        command_result made = run_shell("truncate -s 8M " + shell_quoted(image.string()) + " && mkfs.ext4 -q -F -I 128 " +
                                        shell_quoted(image.string()) + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.out;
        const std::string program = shell_quoted(unit.program.string()), out = shell_quoted((mount / "out").string());
        command_result runs = run_shell(
            "unshare -m sh -c " +
            shell_quoted("mount -o loop " + shell_quoted(image.string()) + " " + shell_quoted(mount.string()) +
                         " || exit 77; " + program + " recreate " + out + " > /dev/null && echo first done && " +
                         program + " recreate " + out + " && " + program + " verify " + out +
                         " && stat -c %y " + out + "/d/f; status=$?; umount " + shell_quoted(mount.string()) +
                         "; exit $status"));
        if (runs.status == 77) GTEST_SKIP() << "cannot mount a loop device here: " << runs.err;
        EXPECT_EQ(runs.status, 0) << runs.err;
        // Nothing after the first run: the whole seconds the filesystem kept.
        EXPECT_EQ(runs.out, "first done\n2001-02-03 04:05:06.000000000 +0000\n");
    }
}

// Reads through the links: a link's name gives the bytes of the file it
// names inside the unit, a chain and a link to a directory on the way too;
// a link that leaves the unit or dangles finds nothing; list_files lists
// files only.
TEST(ArchiveReads, FollowLinksThatResolveInsideTheUnit) {
    scratch_directory scratch;
    fs::create_directories(scratch / "tree");
    in_shell(scratch / "tree", "mkdir -p v1/lib && echo library > v1/lib/libx.so.1 && ln -s v1 current && "
                               "ln -s libx.so.1 v1/lib/libx.so && ln -s libx.so v1/lib/libx && ln -s ../outside up && "
                               "ln -s /etc/hostname absolute && ln -s nowhere dangling && ln -s loop loop && "
                               "ln -s ../lib/libx.so.1 v1/lib/../lib/again");
    for (const std::string &form : storage_forms) {
        SCOPED_TRACE(form);
        archive_program unit(scratch / "tree", scratch / ("unit" + form), "--symlinks " + form);
        command_result found = run_shell(shell_quoted(unit.program.string()) +
                                         " find v1/lib/libx.so current/lib/libx v1/lib/libx.so.1 current/lib/again "
                                         "up absolute dangling loop current v1/lib/../lib/libx.so.1");
        EXPECT_EQ(found.status, 0) << found.err;
        EXPECT_EQ(found.out,
                  "v1/lib/libx.so=library\n\ncurrent/lib/libx=library\n\nv1/lib/libx.so.1=library\n\n"
                  "current/lib/again=library\n\nup=(none)\nabsolute=(none)\ndangling=(none)\nloop=(none)\n"
                  "current=(none)\nv1/lib/../lib/libx.so.1=(none)\n");
        EXPECT_EQ(run_shell(shell_quoted(unit.program.string()) + " list").out, "v1/lib/libx.so.1\n");
    }
}

// Identical contents are stored once: the raw data file holds each
// distinct content once, and a base64 unit has one text for them.
TEST(ArchiveContents, IdenticalBytesStoredOnce) {
    scratch_directory scratch;
    fs::create_directories(scratch / "tree");
    const std::string bytes = random_bytes(50000, 7);
    write_file(scratch / "tree" / "one", bytes, rw_owner);
    write_file(scratch / "tree" / "sub" / "two", bytes, rw_owner);
    // Each text more than one run of the texts column, so that the rows
    // after a shared one are found where they are.
    const std::string other = random_bytes(50000, 8);
    write_file(scratch / "tree" / "other", other, rw_owner);
    write_file(scratch / "tree" / "sub" / "zz last", other + "z", rw_owner);
    in_shell(scratch / "tree", "ln one sub/three");
    expect_success(generate_unit(scratch / "tree", scratch / "raw", "-a --raw"), "generate");
    // Two contents of 50000 bytes each, a multiple of the alignment, and
    // one of 50001 padded to it.
    EXPECT_EQ(fs::file_size(scratch / "raw" / "_tree.bin"), 2 * 50000u + 50016u);
    expect_success(generate_unit(scratch / "tree", scratch / "base64", "-a"), "generate");
    const std::string source = read_file(scratch / "base64" / "_tree.cpp");
    const std::string text = quennate::base64_encoded(bytes.substr(0, 300)).substr(0, 400);
    std::size_t first = source.find(text);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(source.find(text, first + 1), std::string::npos);
    // And both restore every name.
    for (const char *form : {"raw", "base64"}) {
        SCOPED_TRACE(form);
        archive_program unit(scratch / "tree", scratch / (std::string(form) + "_program"),
                             std::string("-a ") + (form == std::string("raw") ? "--raw" : ""));
        ASSERT_EQ(unit.run("recreate", scratch / form / "out").status, 0);
        for (const char *name : {"one", "sub/two", "sub/three"})
            EXPECT_EQ(read_file(scratch / form / "out" / name), bytes) << name;
        EXPECT_EQ(read_file(scratch / form / "out" / "other"), other);
        EXPECT_EQ(read_file(scratch / form / "out" / "sub" / "zz last"), other + "z");
        EXPECT_EQ(fs::hard_link_count(scratch / form / "out" / "one"), 2u);
    }
}

// The listing shows links with their targets, directories with their bits
// and every time; the stamp moves when an input is touched, so an archive
// unit is made again.
TEST(ArchiveGenerator, ListingAndStamp) {
    scratch_directory scratch;
    fs::create_directories(scratch / "tree" / "d");
    in_shell(scratch / "tree", "echo x > d/f && ln -s d/f link && chmod 0711 d && ln d/f hard && "
                               "touch -h -d '@1000000000.5' d/f link && touch -d '@1000000001' d");
    command_result listed = run_shell(shell_quoted(quennate_program().string()) + " --list -a " +
                                      shell_quoted((scratch / "tree").string()));
    EXPECT_EQ(listed.out,
              "hard\t2\t0644\t1000000000.500000000\n"
              "link\t3\tl -> d/f\t1000000000.500000000\n"
              "d/f\t2\t0644\t1000000000.500000000\thard link to hard\n"
              "d/\t0\t0711\t1000000001.000000000\n");
    const std::string stamp = shell_quoted(quennate_program().string()) + " -a --stamp " +
                              shell_quoted((scratch / "stamp").string()) + " " + shell_quoted((scratch / "tree").string());
    ASSERT_EQ(run_shell(stamp).status, 0);
    std::string before = read_file(scratch / "stamp");
    for (const char *touch : {"touch -d @1000000002 d/f", "touch -h -d @1000000003 link", "touch -d @1000000004 d"}) {
        in_shell(scratch / "tree", touch);
        ASSERT_EQ(run_shell(stamp).status, 0);
        std::string after = read_file(scratch / "stamp");
        EXPECT_NE(after, before) << touch;
        before = after;
    }
}

}  // namespace
