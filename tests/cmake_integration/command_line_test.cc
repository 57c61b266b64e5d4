// The generator as a build step sees it: the command line, unit files left
// alone when unchanged, and dependency files that Make and Ninja read right.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "generator.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

// Quoted for the shell, since the tests paste it into command text; an operand that may hold a
// space has to be quoted on its own. The name does not hide the namespace: before "::" only
// namespaces and types are looked up, so quennate::make_escaped still works.
std::string quennate() { return shell_quoted(quennate_program().string()); }

// The fixture pins both the columns (path, size in bytes, octal permissions, parted by tabs) and
// the order, which is not by name: test1.txt follows test3.sh, and the nested file of 31 bytes
// follows the top-level one of 58.
TEST(CommandLine, ListPrintsEntriesInEntryOrderAndWritesNothing) {
    scratch_directory scratch;
    write_fixture_tree(scratch / "original");
    // Run from within the scratch directory so that both operands are relative. OUTDIR is given
    // although a listing needs none: only then does its absence afterwards show that nothing was
    // written.
    command_result listed = run_shell("cd " + shell_quoted(scratch.path.string()) + " && " +
                                      quennate() + " --list original out");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "small.txt\t1\t0600\n"
              "test2.bin\t9\t0700\n"
              "test3.sh\t48\t0750\n"
              "test1.txt\t58\t0600\n"
              "subdir/nested.txt\t31\t0400\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_FALSE(fs::exists(scratch / "out"));
}

// A directory is listed only when it holds nothing: "sub" has entries, so it appears just as a
// prefix. Size 0 alone does not tell an empty file from an empty directory; sub/b has permissions
// and no slash, while a directory has the slash and "-" for its permissions.
TEST(CommandLine, ListShowsEmptyDirectoriesWithATrailingSlash) {
    scratch_directory scratch;
    write_file(scratch / "tree" / "a.txt", "abc", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(scratch / "tree" / "empty");
    fs::create_directories(scratch / "tree" / "sub" / "deeper empty");
    write_file(scratch / "tree" / "sub" / "b", "", fs::perms::owner_read);
    command_result listed = run_shell(quennate() + " --list " + shell_quoted((scratch / "tree").string()));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "a.txt\t3\t0600\n"
              "empty/\t0\t-\n"
              "sub/b\t0\t0400\n"
              "sub/deeper empty/\t0\t-\n");
    EXPECT_EQ(listed.err, "");
}

// Warnings go with -q, errors stay; nothing to embed is a warning, not an error.
TEST(CommandLine, QuietSilencesWarningsButNotErrors) {
    scratch_directory scratch;
    // One dangling link as the sole entry provokes both warnings in a single run: the link is
    // skipped, and then nothing is left to embed.
    fs::create_directories(scratch / "nothing");
    fs::create_symlink("nowhere", scratch / "nothing" / "dangling");
    const std::string input = shell_quoted((scratch / "nothing").string());
    const std::string outdir = shell_quoted((scratch / "out").string());
    const std::string dangling = (scratch / "nothing" / "dangling").string();
    struct {
        std::string arguments;
        int status;
        std::string err;
    } cases[] = {
        {input + " " + outdir, 0,
         "quennate: warning: skipping dangling symbolic link: " + dangling + "\n"
         "quennate: warning: nothing to embed in " + (scratch / "nothing").string() + "\n"},
        {"-q " + input + " " + outdir, 0, ""},
        {"--list --quiet " + input, 0, ""},
        {"-q " + shell_quoted((scratch / "missing").string()) + " " + outdir, 1,
         "quennate: cannot read input (stat): No such file or directory [" + (scratch / "missing").string() +
             "]\n"},
    };
    // Standard output is expected empty for the --list case too, as there is no entry to print.
    // Both streams are compared whole, so one stray line fails a case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        command_result result = run_shell(quennate() + " " + c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
    // With nothing to embed a unit is still written, so a build that names its files as outputs
    // finds them.
    EXPECT_TRUE(fs::exists(scratch / "out" / "_nothing.cpp"));
}

TEST(CommandLine, VersionAndHelp) {
    command_result version = run_shell(quennate() + " --version");
    EXPECT_EQ(version.status, 0);
    // The macro has to expand to a string literal, as it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(version.out, "quennate " QUENNATE_EXPECTED_VERSION "\n");

    command_result help = run_shell(quennate() + " --help");
    EXPECT_EQ(help.status, 0);
    // Each phrase is sought as it stands, so the help may be reordered freely, but a phrase here
    // that gets wrapped over two lines is no longer found.
    for (const char *wanted : {"-s ", "--stem NAME", "--depfile FILE", "--list", "-q, --quiet",
                               "-h, --help", "--version", "Unit stem", "recreate_my_file_v2",
                               ".bashrc gives bashrc", "run of \"_\" becomes one", "needs --stem",
                               "--exclude PATTERN", "fnmatch(3)", "-qs", "unambiguous",
                               "verify_tree(dir)", "read_file(path, content)", "find_file(path, bytes)",
                               "recreate_tree(dir, options)", "verify_tree(dir, options)", "keep_existing, remove_extra",
                               "list_files()", "trailing \"/\"", "Exit status", "Example:"})
        EXPECT_NE(help.out.find(wanted), std::string::npos) << "help lacks " << wanted;
    EXPECT_EQ(run_shell(quennate() + " -h").out, help.out);

    EXPECT_EQ(help.err, "");
}

// A wrong command line: one line naming the problem, a hint, exit 2, and the
// full usage only with --help.
TEST(CommandLine, UsageErrorsNameTheProblemInOneLine) {
    // The arguments are shell text, not a list: '' in them reaches the generator as an empty
    // argument. An empty problem marks a command line that is valid. In the last one -qs is two
    // short options in one word, and --li and --ste=ok stand for --list and --stem=ok; --s is
    // refused because four options begin with it.
    struct {
        std::string arguments;
        std::string problem;
    } cases[] = {
        {"in out x", "extra operand 'x'"},
        {"--bogus in out", "unrecognized option '--bogus'"},
        {"-x in out", "unrecognized option '-x'"},
        {"in", "missing OUTDIR"},
        {"", "missing INPUT"},
        {"-s", "missing INPUT"},
        {"--list", "missing INPUT"},
        {"--list in out more", "extra operand 'more'"},
        {"in out --stem", "option '--stem' requires an argument"},
        {"in out --depfile", "option '--depfile' requires an argument"},
        {"--stem '' in out", "--stem needs a non-empty name"},
        {"--stem=--- in out", "--stem '---' gives '___', but a stem may not hold \"__\""},
        {"--stem _x in out", "--stem '_x' gives '_x', but a stem may not begin or end with \"_\""},
        {"--stem x_ in out", "--stem 'x_' gives 'x_', but a stem may not begin or end with \"_\""},
        {"--stem - in out", "--stem '-' gives '_', but a stem may not begin or end with \"_\""},
        {"--stem=.hidden in out",
         "--stem '.hidden' gives '_hidden', but a stem may not begin or end with \"_\""},
        {"--stem 'a b c' in out", ""},  // valid: a_b_c; fails later, on the missing input
        {"--list --depfile d in", "--list writes nothing, so it takes no --depfile"},
        // --raw would change neither the listing nor the stamp
        {"--list --raw in", "--list lists what either form embeds, so it takes no --raw"},
        {"--stamp s --raw in out", "--stamp writes no unit, so it takes no --list, --depfile or --raw"},
        {"-qz in out", "unrecognized option '-z'"},
        {"--s x in out", "option '--s' is ambiguous; possibilities: '--stem' '--stamp' '--shared-runtime' '--symlinks'"},
        {"--version=2", "option '--version' doesn't allow an argument"},
        {"in out --exclude", "option '--exclude' requires an argument"},
        {"--exclude '' in out", "--exclude needs a non-empty pattern"},
        {"-qs --li --ste=ok in", ""},  // valid; fails later, on the missing input
    };
    // Nothing may be created in here: a valid command line is recognised by getting past the
    // parsing and then failing on the missing input.
    scratch_directory scratch;  // where "in" does not exist
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        command_result wrong =
            run_shell("cd " + shell_quoted(scratch.path.string()) + " && " + quennate() + " " +
                      c.arguments);
        EXPECT_EQ(wrong.out, "");
        if (c.problem.empty()) {
            // Status 1 is a failure at work, 2 a wrong command line; the difference is what proves
            // that the arguments were accepted.
            EXPECT_EQ(wrong.status, 1) << wrong.err;
            continue;
        }
        EXPECT_EQ(wrong.status, 2);
        EXPECT_EQ(wrong.err, "quennate: " + c.problem +
                                 "\nTry 'quennate --help' for more information.\n");
    }
}

// The stem rule, as the generator applies it and as quennate_add_unit
// predicts it at configure time: both must give the same file names.
TEST(StemRule, GeneratorAndCMakeDeriveTheSameStem) {
    // The steps the cases show: my-file.v2.txt loses its last extension, giving my-file.v2, and
    // then "-" and "." become "_", giving my_file_v2. A leading dot starts no extension, so
    // .bashrc becomes _bashrc and, trimmed, bashrc. "_._" shrinks to "_" and is trimmed to
    // nothing. The literal before "ber" is split because a hexadecimal escape would otherwise
    // swallow the letters b and e as digits.
    struct {
        std::string name;
        bool directory;
        std::string stem;  // empty: none, the generator asks for --stem
    } cases[] = {
        {"test1.txt", false, "test1"},
        {"original", true, "original"},
        {".bashrc", false, "bashrc"},
        {"\xc3\xbc" "ber", true, "ber"},
        {"my--file", false, "my_file"},
        {"my-file.v2.txt", false, "my_file_v2"},
        {"__init__.py", false, "init"},
        {"2024 data", true, "2024_data"},
        {"x.tar.gz", false, "x_tar"},
        {"-", false, ""},
        {"_._", true, ""},
    };
    scratch_directory scratch;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole path is passed rather than the bare name, so that the input named "-" cannot
        // be read as an option.
        const fs::path input = scratch / "inputs" / c.name;
        if (c.directory)
            fs::create_directories(input / "sub");
        else
            write_file(input, "x", fs::perms::owner_read | fs::perms::owner_write);
        // An output directory per case, so that a unit left by an earlier name cannot satisfy the
        // checks for a later one.
        const fs::path out = scratch / "out" / c.name;
        command_result generated = run_shell(quennate() + " -s " + shell_quoted(input.string()) + " " +
                                             shell_quoted(out.string()));
        // CMake sets the variable for the script only if -D comes before -P. The answer is read
        // from standard error, as one line that is empty when the name gives no stem.
        command_result predicted = run_shell(
            "cmake -DINPUT=" + shell_quoted(input.string()) + " -P " +
            shell_quoted((project_source_dir() / "tests" / "cmake_integration" / "print_stem.cmake").string()));
        ASSERT_EQ(predicted.status, 0) << predicted.err;
        EXPECT_EQ(predicted.err, c.stem + "\n");
        // The two sides differ here by design: the script succeeds with an empty answer, while the
        // generator stops with status 1 and asks for a stem.
        if (c.stem.empty()) {
            EXPECT_EQ(generated.status, 1);
            EXPECT_NE(generated.err.find("give one with --stem"), std::string::npos) << generated.err;
            continue;
        }
        ASSERT_EQ(generated.status, 0) << generated.err;
        EXPECT_TRUE(fs::exists(out / ("_" + c.stem + ".hpp")));
        EXPECT_TRUE(fs::exists(out / ("_" + c.stem + ".cpp")));
    }
}

// Output that cannot be written is an error, as GNU tools make it: one line
// naming the failure and exit status 1, whether the listing is short (the
// failure seen when it is flushed) or long (seen midway).
TEST(CommandLine, OutputThatCannotBeWrittenIsAnError) {
    // Writes to this device fail with "no space left", which makes the failure repeatable without
    // filling a disk.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    scratch_directory scratch;
    write_fixture_tree(scratch / "original");
    // 2000 lines of 14 to 17 bytes, such as "file 1999", 0 and 0400 with their tabs and newline,
    // come to about 33 kB. That is more than a usual output buffer holds, so the error turns up
    // before the last line; the other cases are short enough to fail at the flush.
    for (int i = 0; i < 2000; ++i)
        write_file(scratch / "many" / ("file " + std::to_string(i)), "", fs::perms::owner_read);
    for (const std::string arguments : {"--help", "--version", "--list original", "--list many"}) {
        SCOPED_TRACE(arguments);
        // The redirection belongs to the generator alone and leaves standard error captured, where
        // the message must arrive.
        command_result result = run_shell("cd " + shell_quoted(scratch.path.string()) + " && " +
                                          quennate() + " " + arguments + " >/dev/full");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "quennate: write error: No space left on device\n");
    }
}

// Not a terminal here, so even a job past the thresholds stays quiet.
TEST(CommandLine, NoProgressLineWhenNotATerminal) {
    scratch_directory scratch;
    fs::create_directories(scratch / "many");
    // The count matters: the silence says something only while 1001 files are past the point where
    // a terminal would get a progress line. Should that threshold rise, this number has to rise
    // with it.
    for (int i = 0; i < 1001; ++i)
        write_file(scratch / "many" / std::to_string(i), "", fs::perms::owner_read);
    command_result generated = generate_unit(scratch / "many", scratch / "out");
    EXPECT_EQ(generated.err, "");
}

TEST(IncrementalOutput, IdenticalUnitFilesKeepTheirTime) {
    scratch_directory scratch;
    write_file(scratch / "input.txt", "first", fs::perms::owner_read | fs::perms::owner_write);
    generate_unit(scratch / "input.txt", scratch / "out");
    const fs::path header = scratch / "out" / "_input.hpp";
    const fs::path source = scratch / "out" / "_input.cpp";
    // A year back, so that a rewrite shows however coarse the filesystem's times are. It also
    // makes the unit far older than its input: a generator that went by times would write again,
    // and only a comparison of contents keeps the files.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(header, long_ago);
    fs::last_write_time(source, long_ago);
    const std::string source_text = read_file(source);

    // Asking for a dependency file as well must not alter the unit's text or count as a reason to
    // replace it.
    generate_unit(scratch / "input.txt", scratch / "out", "--depfile " +
                  shell_quoted((scratch / "out" / "input.d").string()));
    EXPECT_EQ(fs::last_write_time(header), long_ago);
    EXPECT_EQ(fs::last_write_time(source), long_ago);
    EXPECT_EQ(read_file(source), source_text);

    // New content: the source is replaced, the header (named from the
    // paths, not the bytes) kept, so what includes it does not recompile.
    const std::string header_text = read_file(header);
    write_file(scratch / "input.txt", "second", fs::perms::owner_read | fs::perms::owner_write);
    generate_unit(scratch / "input.txt", scratch / "out");
    EXPECT_EQ(fs::last_write_time(header), long_ago);
    EXPECT_NE(fs::last_write_time(source), long_ago);
    EXPECT_NE(read_file(source), source_text);
    EXPECT_EQ(read_file(header), header_text);
    // The unit's names begin with "_" and the dependency file's with "i", so a name that begins
    // with a dot can only be something left over from writing.
    for (const auto &item : fs::directory_iterator(scratch / "out"))
        EXPECT_NE(item.path().filename().string()[0], '.') << "left behind " << item.path();
}

TEST(Depfile, NamesAreEscapedForMakeAndNinja) {
    // No value in written means that the name cannot be expressed in a form both tools read alike,
    // so the caller has to leave it out.
    struct escape_case {
        std::string name;
        std::optional<std::string> written;
    };
    const escape_case cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"a b$c.txt", "a\\ b$$c.txt"},
        {"h#i:j", "h\\#i\\:j"},
        {"back\\slash", "back\\slash"},
        {"back\\ space", "back\\\\\\ space"},  // 2N+1 backslashes before the space
        {"two\\\\ spaces", "two\\\\\\\\\\ spaces"},
        {"tab\there", std::nullopt},
        {"line\nbreak", std::nullopt},
        {"trailing\\", std::nullopt},
        {"slash\\#hash", std::nullopt},
        {"slash\\:colon", std::nullopt},
    };
    for (const escape_case &c : cases) EXPECT_EQ(quennate::make_escaped(c.name), c.written) << c.name;
}

// Directories are listed because adding or removing an entry changes the directory's time and no
// listed file's. The order is files first, then directories. The name with a tab is missing from
// the list, yet its directory "sub" is there.
TEST(Depfile, ListsEveryEmbeddedFileAndEveryDirectory) {
    scratch_directory scratch;
    const fs::path input = scratch / "in put";
    fs::create_directories(input / "sub");
    write_file(input / "a b$c.txt", "x", fs::perms::owner_read);
    write_file(input / "sub" / "d.txt", "yy", fs::perms::owner_read);
    write_file(input / "sub" / "tab\there", "z", fs::perms::owner_read);
    fs::create_directories(input / "sub" / "empty");  // a directory record: listed once, as walked
    const fs::path depfile = scratch / "unit.d";
    generate_unit(input, scratch / "out", "--depfile " + shell_quoted(depfile.string()));
    // The results are used without a test, so the scratch directory's path must itself be one that
    // can be escaped.
    const std::string base = *quennate::make_escaped(scratch.path.string());
    const std::string out = *quennate::make_escaped((scratch / "out").string());
    EXPECT_EQ(read_file(depfile), out + "/_in_put.cpp " + out + "/_in_put.hpp: \\\n" +
                                      "  " + base + "/in\\ put/a\\ b$$c.txt \\\n" +
                                      "  " + base + "/in\\ put/sub/d.txt \\\n" +
                                      "  " + base + "/in\\ put \\\n" +
                                      "  " + base + "/in\\ put/sub \\\n" +
                                      "  " + base + "/in\\ put/sub/empty\n");
}

// A name no dependency file can carry is left out of it, with a warning
// that names it (escaped, so one line each) and says what still sees it.
TEST(Depfile, NamesItCannotCarryAreWarnedOf) {
    scratch_directory scratch;
    const fs::path input = scratch / "in";
    write_file(input / "plain.txt", "p", fs::perms::owner_read);
    write_file(input / "line\nbreak.txt", "l", fs::perms::owner_read);
    // Gives two warnings: the file inside inherits the tab in its path, and the directory is an
    // entry of its own.
    write_file(input / "tab\tdir" / "inside.txt", "i", fs::perms::owner_read);
    const std::string depfile = shell_quoted((scratch / "unit.d").string());
    const std::string base = input.string() + "/";
    const std::string says = "; a build that checks the input with --stamp still sees it change\n";
    command_result generated = generate_unit(input, scratch / "out", "--depfile " + depfile);
    EXPECT_EQ(generated.status, 0);
    EXPECT_EQ(generated.err, "quennate: warning: the dependency file cannot name " + base + "line\\nbreak.txt" + says +
                                 "quennate: warning: the dependency file cannot name " + base + "tab\\tdir/inside.txt" + says +
                                 "quennate: warning: the dependency file cannot name " + base + "tab\\tdir" + says);
    EXPECT_NE(read_file(scratch / "unit.d").find("plain.txt"), std::string::npos);
    // The unit is already up to date by now, so these two runs also show what the warning hangs
    // on: a dependency file being asked for and -q being absent, not whether the unit is written.
    EXPECT_EQ(generate_unit(input, scratch / "out", "-q --depfile " + depfile).err, "");
    EXPECT_EQ(generate_unit(input, scratch / "out").err, "") << "warned with no dependency file";
}

// What counts is what the build tools read: after one run, both are up to
// date, and touching the awkwardly named input makes both run it again.
TEST(Depfile, NinjaAndMakeReadItBack) {
    scratch_directory scratch;
    const std::string dir = shell_quoted(scratch.path.string());
    fs::create_directories(scratch / "in");
    const std::string odd = "an odd $name #1:2.txt";
    write_file(scratch / "in" / odd, "odd", fs::perms::owner_read | fs::perms::owner_write);
    write_file(scratch / "in" / "plain.txt", "plain", fs::perms::owner_read);
    // Pasted unquoted into both build files, so the program's path must hold nothing that the
    // shell, Ninja or Make treats specially. The other names are relative, and the tools are
    // therefore started in the scratch directory.
    const std::string generate = quennate_program().string() + " -s in out --depfile unit.d";
    // The build line names no inputs: what Ninja knows of them comes from unit.d alone. With
    // restat it looks at the outputs again after the command, which suits a generator that leaves
    // unchanged files untouched.
    write_file(scratch / "build.ninja",
               "rule generate\n  command = " + generate + "\n  depfile = unit.d\n  restat = 1\n"
               "build out/_in.cpp out/_in.hpp: generate\n",
               fs::perms::owner_read | fs::perms::owner_write);
    // The rule stands before the include so that it stays the default goal, and the leading "-"
    // lets the first run go ahead without unit.d. The recipe after ";" needs no tab.
    write_file(scratch / "Makefile", "out/_in.cpp: ; " + generate + "\n-include unit.d\n",
               fs::perms::owner_read | fs::perms::owner_write);

    struct tool {
        std::string build;       // runs it
        std::string up_to_date;  // exit status 0 when there is nothing to do
    };
    // A dry run of Ninja succeeds whether or not there is work, so its output is searched and the
    // status is grep's; make -q answers by its status.
    const tool tools[] = {
        {"ninja", "ninja -n -d explain 2>&1 | grep -q 'no work to do'"},
        {"make", "make -q"},
    };
    for (const tool &t : tools) {
        SCOPED_TRACE(t.build);
        // Makes the second tool run the generator for itself. With the first one's output in place
        // and the input's time set back, it would find nothing to do.
        fs::remove_all(scratch / "out");
        ASSERT_EQ(run_shell("cd " + dir + " && " + t.build).status, 0);
        EXPECT_EQ(run_shell("cd " + dir + " && " + t.up_to_date).status, 0);
        // An hour ahead, since the outputs were written a moment ago and an edit stamped now might
        // share their time.
        fs::last_write_time(scratch / "in" / odd, fs::file_time_type::clock::now() +
                                                      std::chrono::hours(1));
        EXPECT_NE(run_shell("cd " + dir + " && " + t.up_to_date).status, 0)
            << "an edit of \"" << odd << "\" went unseen";
        // Back behind the outputs for the next tool; left in the future, the input would stay
        // newer than anything built and the tool would never be up to date.
        fs::last_write_time(scratch / "in" / odd, fs::file_time_type::clock::now() -
                                                      std::chrono::hours(1));
    }
}

}  // namespace
