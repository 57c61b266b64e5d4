// The raw form end to end: where its data file may lie, how builds of every
// kind (LTO, a shared library, other targets' assemblers) bring it in, that
// its outputs are replaced together and only when they change, and that
// recreation writes the stored bytes in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "recreation_program.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

void expect_success(const command_result &result, const std::string &what) {
    EXPECT_EQ(result.status, 0) << what << "\nstdout:\n" << result.out << "\nstderr:\n" << result.err;
}

void write_small_tree(const fs::path &root, unsigned seed) {
    write_file(root / "empty", "", rw_owner);
    write_file(root / "with \"quotes\" and \\", random_bytes(17, seed), fs::perms::owner_all);
    write_file(root / "sub" / "big.bin", random_bytes(100000, seed + 1),
               rw_owner | fs::perms::set_uid);
    fs::create_directories(root / "sub" / "empty dir");
}

// main(dir): recreates the unit "tree" below dir.
const char *recreate_tree_main =
    "#include \"_tree.hpp\"\n"
    "int main(int argc, char **argv) { return argc == 2 && recreate_tree::recreate_tree(argv[1]) ? 0 : 1; }\n";

// Built step by step: g++ 12 warns wrongly on " " + ... here.
std::string quoted_list(const std::vector<fs::path> &paths) {
    std::string text;
    for (const fs::path &path : paths) {
        text += ' ';
        text += shell_quoted(path.string());
    }
    return text;
}

// A raw unit of tree made in outdir, with main.cpp beside it.
struct raw_tree_unit {
    fs::path input, outdir;
    std::vector<fs::path> sources;  // main.cpp and the unit's two

    raw_tree_unit(const fs::path &in, const fs::path &out, unsigned seed = 1) : input(in), outdir(out) {
        write_small_tree(input, seed);
        expect_success(generate_unit(input, outdir, "--raw"), "generate");
        write_file(outdir / "main.cpp", recreate_tree_main, rw_owner);
        sources = unit_sources(outdir, "tree");
        sources.insert(sources.begin(), outdir / "main.cpp");
    }

    // Runs the program on a fresh directory and checks what it wrote.
    void expect_recreates(const fs::path &program, const fs::path &scratch_dir) const {
        fs::path target = scratch_dir / "recreated";
        remove_tree(target);
        command_result run = run_shell(shell_quoted(program.string()) + " " + shell_quoted(target.string()));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(tree_image(target), tree_image(input));
        EXPECT_TRUE(fs::is_directory(target / "sub" / "empty dir"));
    }
};

// In dir, a file of each unit file's name holding other bytes: what a
// relative name would find instead of the unit's own.
void plant_decoys(const fs::path &dir) {
    write_file(dir / "_tree.bin", std::string(200000, 'D'), rw_owner);
}

std::string in_directory(const fs::path &dir, const std::string &command) {
    return "cd " + shell_quoted(dir.string()) + " && " + command;
}

std::vector<std::pair<std::string, fs::file_time_type>> file_times(const fs::path &dir) {
    std::vector<std::pair<std::string, fs::file_time_type>> times;
    for (const fs::directory_entry &item : fs::directory_iterator(dir))
        times.push_back({item.path().filename().string(), fs::last_write_time(item.path())});
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace

// The data file is named by its absolute path, escaped for the assembler
// inside a C++ string: an OUTDIR with quotes, backslashes, a line break,
// control and non-ASCII bytes still gives the right bytes, whatever stands
// under the same name where the compiler runs.
TEST(RawUnit, OutdirOfAnyNameAndACompilerRunningElsewhere) {
    scratch_directory scratch;
    fs::path outdir = scratch / "out \"q\" back\\slash\nline caf\xc3\xa9 \x01\x7f\xff ?*/ #:$ 'x'";
    raw_tree_unit unit(scratch / "tree", outdir);
    fs::path elsewhere = scratch / "elsewhere";
    fs::create_directories(elsewhere);
    plant_decoys(elsewhere);
    for (const char *compiler : {"g++ -std=c++17", "clang++ -std=c++17", "g++ -std=c++17 -O2 -flto"}) {
        SCOPED_TRACE(compiler);
        command_result built = run_shell(in_directory(
            elsewhere, std::string(compiler) + " -Wall -Wextra -Wpedantic -Werror -I" +
                           shell_quoted(outdir.string()) + quoted_list(unit.sources) + " -o prog"));
        ASSERT_EQ(built.status, 0) << built.err;
        unit.expect_recreates(elsewhere / "prog", scratch.path);
    }
}

// With LTO the assembler runs at link time, where the data file must still
// be (and is found by its absolute path, not where the link runs).
TEST(RawUnit, LinkTimeOptimisationReadsTheDataFileAtLinkTime) {
    scratch_directory scratch;
    raw_tree_unit unit(scratch / "tree", scratch / "unit");
    fs::path objects = scratch / "objects", link = scratch / "link";
    fs::create_directories(objects);
    fs::create_directories(link);
    plant_decoys(objects);
    plant_decoys(link);
    const fs::path data_file = unit.outdir / "_tree.bin", moved = scratch / "moved.bin";
    struct {
        const char *compiler, *linker;
    } builds[] = {
        {"g++ -std=c++17 -O2 -flto", "g++ -O2 -flto"},
        {"g++ -std=c++17 -O2 -flto=auto", "g++ -O2 -flto=auto -flto-partition=max"},
        {"clang++ -std=c++17 -O2 -flto=thin", "clang++ -O2 -flto=thin -fuse-ld=lld"},
        {"clang++ -std=c++17 -O2 -flto", "clang++ -O2 -flto -fuse-ld=lld"},
    };
    for (const auto &build : builds) {
        const std::string compiler = build.compiler;
        SCOPED_TRACE(compiler);
        std::string objects_list;
        for (std::size_t i = 0; i < unit.sources.size(); ++i) {
            std::string object = std::to_string(i) + ".o";
            command_result compiled = run_shell(in_directory(
                objects, compiler + " -Wall -Wextra -Werror -I" +
                             shell_quoted(unit.outdir.string()) + " -c " +
                             shell_quoted(unit.sources[i].string()) + " -o " + object));
            ASSERT_EQ(compiled.status, 0) << compiled.err;
            objects_list += ' ';
            objects_list += shell_quoted((objects / object).string());
        }
        std::string link_command = in_directory(link, build.linker + objects_list + " -o prog");
        fs::rename(data_file, moved);
        command_result without = run_shell(link_command);
        fs::rename(moved, data_file);
        EXPECT_NE(without.status, 0) << "linked without the data file: it was not read at link time";
        command_result linked = run_shell(link_command);
        ASSERT_EQ(linked.status, 0) << linked.err;
        unit.expect_recreates(link / "prog", scratch.path);
    }
}

// A unit in a position-independent shared library: it exports none of its
// columns or its block, and its dynamic relocations do not grow with the
// number of entries (the table holds offsets, not pointers).
TEST(RawUnit, SharedLibraryExportsNothingOfTheUnitAndRelocatesNothingPerEntry) {
    scratch_directory scratch;
    const char *library_main =
        "#include \"_tree.hpp\"\n"
        "extern \"C\" __attribute__((visibility(\"default\"))) int restore_to(const char *dir);\n"
        "extern \"C\" int restore_to(const char *dir) { return recreate_tree::recreate_tree(dir) ? 0 : 1; }\n";
    const char *program_main =
        "extern \"C\" int restore_to(const char *dir);\n"
        "int main(int argc, char **argv) { return argc == 2 ? restore_to(argv[1]) : 2; }\n";
    std::vector<std::size_t> relocations;
    for (int entries : {3, 300}) {
        SCOPED_TRACE(entries);
        fs::path dir = scratch / std::to_string(entries);
        fs::path input = dir / "tree";
        for (int i = 0; i < entries; ++i) {
            fs::path file = input / std::to_string(i % 7) / std::to_string(i);
            write_file(file, random_bytes(static_cast<std::size_t>(i * 3), static_cast<unsigned>(i)), rw_owner);
        }
        expect_success(generate_unit(input, dir / "unit", "--raw"), "generate");
        write_file(dir / "library.cpp", library_main, rw_owner);
        write_file(dir / "main.cpp", program_main, rw_owner);
        std::vector<fs::path> sources = unit_sources(dir / "unit", "tree");
        sources.push_back(dir / "library.cpp");
        command_result built = run_shell(
            "g++ -std=c++17 -O2 -fPIC -shared -fvisibility=hidden -Wall -Wextra -Werror -I" +
            shell_quoted((dir / "unit").string()) + quoted_list(sources) + " -o " +
            shell_quoted((dir / "libtree.so").string()) + " && g++ " +
            shell_quoted((dir / "main.cpp").string()) + " -L" + shell_quoted(dir.string()) +
            " -ltree -Wl,-rpath," + shell_quoted(dir.string()) + " -o " +
            shell_quoted((dir / "prog").string()));
        ASSERT_EQ(built.status, 0) << built.err;
        command_result run = run_shell(shell_quoted((dir / "prog").string()) + " " +
                                       shell_quoted((dir / "out").string()));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(tree_image(dir / "out"), tree_image(input));

        command_result symbols = run_shell("nm -D --defined-only " + shell_quoted((dir / "libtree.so").string()));
        ASSERT_EQ(symbols.status, 0) << symbols.err;
        EXPECT_NE(symbols.out.find("restore_to"), std::string::npos);
        EXPECT_EQ(symbols.out.find("quennate"), std::string::npos) << symbols.out;
        EXPECT_EQ(symbols.out.find("stored"), std::string::npos) << symbols.out;
        command_result dynamic = run_shell("readelf -rW " + shell_quoted((dir / "libtree.so").string()));
        ASSERT_EQ(dynamic.status, 0) << dynamic.err;
        std::size_t count = 0;
        for (const std::string &line : lines_of(dynamic.out))
            if (std::regex_search(line, std::regex("^[0-9a-f]{8,} "))) ++count;
        relocations.push_back(count);
    }
    EXPECT_EQ(relocations[0], relocations[1]) << "dynamic relocations grow with the entries";
}

// The data source includes nothing, so any clang target can compile it
// without that target's system headers (-nostdinc++ says so): the object
// must hold the data file's bytes as they are, under the block's symbol.
TEST(RawUnit, DataSourceAssemblesForOtherTargets) {
    scratch_directory scratch;
    raw_tree_unit unit(scratch / "tree", scratch / "unit");
    const std::string stored = read_file(unit.outdir / "_tree.bin");
    const char *targets[] = {"aarch64-linux-gnu",  "armv7-linux-gnueabihf", "x86_64-apple-darwin",
                             "arm64-apple-darwin", "x86_64-w64-mingw32",    "i686-w64-mingw32",
                             "x86_64-pc-windows-msvc"};
    std::string skipped;
    std::size_t checked = 0;
    for (const char *target : targets) {
        SCOPED_TRACE(target);
        // A clang built without this target cannot be asked: say so, go on.
        command_result probe = run_shell(std::string("echo 'int x;' | clang++ -x c++ -nostdinc++ --target=") +
                                         target + " -c - -o /dev/null");
        if (probe.status != 0) {
            skipped += std::string(target) + ": " + probe.err;
            continue;
        }
        ++checked;
        fs::path object = scratch / (std::string(target) + ".o");
        command_result compiled = run_shell(
            std::string("clang++ -std=c++17 -nostdinc++ -O2 -Wall -Wextra -Wpedantic -Werror --target=") + target +
            " -c " + shell_quoted((unit.outdir / "_tree.data.cpp").string()) + " -o " +
            shell_quoted(object.string()));
        ASSERT_EQ(compiled.status, 0) << compiled.err;
        std::string bytes = read_file(object);
        EXPECT_NE(bytes.find(stored), std::string::npos) << "the stored bytes are not in the object";
        EXPECT_NE(bytes.find("quennate_stored_tree"), std::string::npos) << "no block symbol";
    }
    if (!skipped.empty()) std::cout << "targets this clang cannot compile for, not checked:\n" << skipped;
    if (checked == 0) GTEST_SKIP() << "this clang compiles for none of the targets:\n" << skipped;
}

// A rerun with nothing changed rewrites nothing; a changed byte or bit
// rewrites the data file and the data source alone, and leaves the source
// and the header (whose inline namespace is named from the paths, not the
// bytes) as they were, so a build compiles the data source and nothing else.
TEST(RawUnit, OnlyWhatChangedIsRewritten) {
    scratch_directory scratch;
    raw_tree_unit unit(scratch / "tree", scratch / "unit");
    fs::remove(unit.outdir / "main.cpp");
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const auto &[name, time] : file_times(unit.outdir)) fs::last_write_time(unit.outdir / name, long_ago);
    const auto before = file_times(unit.outdir);
    ASSERT_EQ(before.size(), 4u);

    expect_success(generate_unit(unit.input, unit.outdir, "--raw"), "same input");
    EXPECT_EQ(file_times(unit.outdir), before);

    const std::string source = read_file(unit.outdir / "_tree.cpp");
    const std::string data_source = read_file(unit.outdir / "_tree.data.cpp");
    std::string big = read_file(unit.input / "sub" / "big.bin");
    big[5000] = static_cast<char>(big[5000] ^ 1);
    write_file(unit.input / "sub" / "big.bin", big, rw_owner | fs::perms::set_uid);
    expect_success(generate_unit(unit.input, unit.outdir, "--raw"), "one byte changed");
    for (const auto &[name, time] : file_times(unit.outdir)) {
        SCOPED_TRACE(name);
        bool changes = name == "_tree.bin" || name == "_tree.data.cpp";
        EXPECT_EQ(time != long_ago, changes);
    }
    EXPECT_EQ(read_file(unit.outdir / "_tree.cpp"), source);
    std::string new_data_source = read_file(unit.outdir / "_tree.data.cpp");
    EXPECT_NE(new_data_source, data_source);
    // The data file's SHA-256 in the text the preprocessor leaves, which is
    // what compiler caches and distributed compilers look at.
    auto preprocessed = [&](const std::string &text) {
        write_file(scratch / "seen.cpp", text, rw_owner);
        command_result result =
            run_shell("g++ -std=c++17 -E -P " + shell_quoted((scratch / "seen.cpp").string()));
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    };
    std::regex sha256("SHA-256 ([0-9a-f]{64})");
    std::smatch old_match, new_match;
    const std::string old_seen = preprocessed(data_source), new_seen = preprocessed(new_data_source);
    ASSERT_TRUE(std::regex_search(old_seen, old_match, sha256)) << old_seen;
    ASSERT_TRUE(std::regex_search(new_seen, new_match, sha256)) << new_seen;
    EXPECT_NE(old_match[1], new_match[1]) << "the SHA-256 in the text did not move with the bytes";

    // Other paths name another namespace: the source and header follow.
    scratch_directory other;
    write_file(other / "tree" / "x", "something else entirely", rw_owner);
    expect_success(generate_unit(other / "tree", other / "unit", "--raw"), "other input");
    EXPECT_NE(read_file(other / "unit" / "_tree.cpp"), source);
    EXPECT_NE(read_file(other / "unit" / "_tree.hpp"), read_file(unit.outdir / "_tree.hpp"));
}

// A data file changed after generating never gives other bytes with exit
// status 0: one of another size fails the build when the assembler reads it
// (at link time with LTO), naming it; one of the same size builds, and
// recreating or reading the entry whose bytes changed fails naming the
// entry, with what stood there left as it was and nothing behind.
TEST(RawUnit, ADataFileChangedAfterGeneratingNeverGivesOtherBytes) {
    scratch_directory scratch;
    raw_tree_unit unit(scratch / "tree", scratch / "unit");
    write_file(unit.outdir / "main.cpp",
               "#include \"_tree.hpp\"\n#include <string>\n"
               "int main(int argc, char **argv) {\n"
               "    std::string content;\n"
               "    if (argc == 3) return recreate_tree::read_file(argv[2], content) ? 0 : 1;\n"
               "    return argc == 2 && recreate_tree::recreate_tree(argv[1]) ? 0 : 1;\n}\n",
               rw_owner);
    const fs::path data_file = unit.outdir / "_tree.bin";
    const std::string stored = read_file(data_file);
    // sub/big.bin's bytes start at 32, after the 17 bytes of the second file.
    std::string flipped = stored;
    flipped[5000] = static_cast<char>(flipped[5000] ^ 1);
    write_file(scratch / "other same size", flipped, rw_owner);
    write_file(scratch / "other size", stored + "x", rw_owner);
    struct {
        const char *what;
        std::function<void()> tamper;
        bool builds;
    } cases[] = {
        {"truncated", [&] { fs::resize_file(data_file, stored.size() - 1); }, false},
        {"emptied", [&] { fs::resize_file(data_file, 0); }, false},
        {"one byte longer", [&] { write_file(data_file, stored + '\0', rw_owner); }, false},
        {"same size, other bytes", [&] { write_file(data_file, flipped, rw_owner); }, true},
        {"a link to another file of the same size",
         [&] {
             fs::remove(data_file);
             fs::create_symlink(scratch / "other same size", data_file);
         },
         true},
        {"a link to another file of another size",
         [&] {
             fs::remove(data_file);
             fs::create_symlink(scratch / "other size", data_file);
         },
         false},
    };
    struct {
        const char *compile, *link;
    } builds[] = {
        {"g++ -std=c++17 -O1", "g++"},
        {"clang++ -std=c++17 -O1", "clang++"},
        {"g++ -std=c++17 -O1 -flto", "g++ -O1 -flto"},
        {"clang++ -std=c++17 -O1 -flto=thin", "clang++ -O1 -flto=thin -fuse-ld=lld"},
    };
    for (const auto &build : builds) {
        SCOPED_TRACE(build.compile);
        const std::string compile = std::string(build.compile) + " -Wall -Wextra -Werror -I" +
                                    shell_quoted(unit.outdir.string()) + " -c ";
        auto object = [&](const fs::path &source, const std::string &name) {
            const fs::path made = scratch / name;
            command_result compiled =
                run_shell(compile + shell_quoted(source.string()) + " -o " + shell_quoted(made.string()));
            EXPECT_EQ(compiled.status, 0) << compiled.err;
            return made;
        };
        // Built step by step: g++ 12 warns wrongly on " " + ... here.
        const std::string objects =
            quoted_list({object(unit.outdir / "main.cpp", "main.o"), object(unit.outdir / "_tree.cpp", "unit.o")});
        const bool link_time = std::string(build.compile).find("-flto") != std::string::npos;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove(data_file);
            write_file(data_file, stored, rw_owner);
            // With LTO the data source's object is made before the change,
            // as a build that changes the file between compiling and linking.
            if (link_time) object(unit.outdir / "_tree.data.cpp", "data.o");
            c.tamper();
            std::string build_command;
            if (!link_time)
                build_command = compile + shell_quoted((unit.outdir / "_tree.data.cpp").string()) + " -o " +
                                shell_quoted((scratch / "data.o").string()) + " && ";
            build_command += std::string(build.link) + objects + " " + shell_quoted((scratch / "data.o").string()) +
                             " -o " + shell_quoted((scratch / "prog").string());
            fs::remove(scratch / "prog");
            command_result built = run_shell(build_command);
            if (!c.builds) {
                EXPECT_NE(built.status, 0) << "built with a data file " << c.what;
                EXPECT_NE(built.err.find(data_file.string()), std::string::npos) << built.err;
                EXPECT_NE(built.err.find("generate the unit again"), std::string::npos) << built.err;
                continue;
            }
            ASSERT_EQ(built.status, 0) << built.err;
            const fs::path target = scratch / "recreated";
            remove_tree(target);
            write_file(target / "sub" / "big.bin", "the old bytes", rw_owner);
            command_result ran =
                run_shell(shell_quoted((scratch / "prog").string()) + " " + shell_quoted(target.string()));
            EXPECT_NE(ran.status, 0) << "wrote the changed bytes";
            EXPECT_NE(ran.err.find("not those it was generated with"), std::string::npos) << ran.err;
            EXPECT_NE(ran.err.find((target / "sub" / "big.bin").string()), std::string::npos) << ran.err;
            EXPECT_EQ(read_file(target / "sub" / "big.bin"), "the old bytes");
            std::vector<std::string> left;
            for (const fs::directory_entry &item : fs::directory_iterator(target / "sub"))
                left.push_back(item.path().filename().string());
            EXPECT_EQ(left, std::vector<std::string>{"big.bin"});
            command_result read = run_shell(shell_quoted((scratch / "prog").string()) + " - sub/big.bin");
            EXPECT_NE(read.status, 0) << "read_file handed over the changed bytes";
            EXPECT_NE(read.err.find("sub/big.bin"), std::string::npos) << read.err;
            EXPECT_EQ(run_shell(shell_quoted((scratch / "prog").string()) + " - empty").status, 0)
                << "an entry whose bytes are right is still read";
        }
    }
}

// The header's text depends on the input alone, not on where OUTDIR lies;
// --data-path writes the data file's path as given, for a compile that
// sees OUTDIR elsewhere (a sandbox): here, from the directory above it.
TEST(RawUnit, TheHeaderIsTheSameWhereverOutdirLiesAndDataPathNamesTheDataFile) {
    scratch_directory scratch;
    raw_tree_unit here(scratch / "tree", scratch / "here");
    expect_success(generate_unit(here.input, scratch / "somewhere" / "else", "--raw"), "elsewhere");
    EXPECT_EQ(read_file(scratch / "somewhere" / "else" / "_tree.hpp"), read_file(here.outdir / "_tree.hpp"));
    EXPECT_EQ(read_file(scratch / "somewhere" / "else" / "_tree.cpp"), read_file(here.outdir / "_tree.cpp"));

    fs::path sandbox = scratch / "sandbox";
    expect_success(generate_unit(here.input, sandbox / "gen", "--raw --data-path gen/_tree.bin"), "--data-path");
    EXPECT_EQ(read_file(sandbox / "gen" / "_tree.hpp"), read_file(here.outdir / "_tree.hpp"));
    const std::string data_source = read_file(sandbox / "gen" / "_tree.data.cpp");
    EXPECT_NE(data_source.find(".incbin \\\"gen/_tree.bin\\\""), std::string::npos) << data_source;
    EXPECT_EQ(data_source.find(sandbox.string()), std::string::npos) << "the absolute path is still named";
    write_file(sandbox / "main.cpp", recreate_tree_main, rw_owner);
    command_result built = run_shell(in_directory(
        sandbox, "g++ -std=c++17 -Wall -Wextra -Werror -Igen main.cpp gen/_tree.cpp gen/_tree.data.cpp -o prog"));
    ASSERT_EQ(built.status, 0) << built.err;
    here.expect_recreates(sandbox / "prog", scratch.path);
    // Seen from anywhere else, that path names nothing: the build says so.
    command_result elsewhere = run_shell(in_directory(
        scratch.path, "g++ -std=c++17 -c " + shell_quoted((sandbox / "gen" / "_tree.data.cpp").string()) +
                          " -o data.o"));
    EXPECT_NE(elsewhere.status, 0);
    EXPECT_NE(elsewhere.err.find("gen/_tree.bin"), std::string::npos) << elsewhere.err;

    command_result refused = run_shell(shell_quoted(quennate_program().string()) + " --data-path x " +
                                       shell_quoted(here.input.string()) + " " +
                                       shell_quoted((scratch / "base64").string()));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--data-path"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(scratch / "base64"));
}

// The four outputs are put in place together or not at all: a data file
// that cannot be replaced leaves every file as it was, and nothing behind.
TEST(RawUnit, OutputsReplacedTogetherOrNotAtAll) {
    scratch_directory scratch;
    write_file(scratch / "in" / "a.txt", "new", rw_owner);
    fs::create_directories(scratch / "out" / "_in.bin");  // in the data file's way
    for (const char *name : {"_in.hpp", "_in.cpp", "_in.data.cpp"})
        write_file(scratch / "out" / name, "old", rw_owner);
    command_result refused = generate_unit(scratch / "in", scratch / "out", "--raw");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("_in.bin"), std::string::npos) << refused.err;
    for (const char *name : {"_in.hpp", "_in.cpp", "_in.data.cpp"})
        EXPECT_EQ(read_file(scratch / "out" / name), "old") << name;
    std::vector<std::string> names;
    for (const fs::directory_entry &item : fs::directory_iterator(scratch / "out"))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"_in.bin", "_in.cpp", "_in.data.cpp", "_in.hpp"}));
}

// With OUTDIR inside the input the unit's own four files are not embedded,
// and a dependency file names all four as its targets.
TEST(RawUnit, OwnFilesInsideTheInputAreLeftOutAndTheDepfileNamesThemAll) {
    scratch_directory scratch;
    write_file(scratch / "in" / "a.txt", "a", rw_owner);
    fs::path outdir = scratch / "in" / "gen";
    fs::path depfile = scratch / "unit.d";
    for (int run = 0; run < 2; ++run)
        expect_success(generate_unit(scratch / "in", outdir, "--raw --depfile " + shell_quoted(depfile.string())),
                       "run " + std::to_string(run));
    command_result listed = run_shell(shell_quoted(quennate_program().string()) + " --list " +
                                      shell_quoted((scratch / "in").string()) + " " +
                                      shell_quoted(outdir.string()));
    EXPECT_EQ(listed.out, "a.txt\t1\t0600\n");
    EXPECT_EQ(fs::file_size(outdir / "_in.bin"), 16u);
    std::string first_line = lines_of(read_file(depfile)).at(0);
    for (const char *name : {"_in.cpp ", "_in.hpp ", "_in.data.cpp ", "_in.bin:"})
        EXPECT_NE(first_line.find(name), std::string::npos) << first_line;
}

// Recreation writes a large entry's stored bytes in pieces of at most 1 MiB,
// not in one write of the whole file.
TEST(RawUnit, StoredBytesAreWrittenInPieces) {
    ASSERT_EQ(run_shell("command -v strace").status, 0)
        << "strace is missing (apt-get install strace; .ci/run installs it)";
    scratch_directory scratch;
    const std::size_t size = (5u << 20) + 3;
    write_file(scratch / "big.bin", random_bytes(size, 4), rw_owner);
    recreation_program program(scratch / "big.bin", "big", true, "--raw");
    command_result traced = run_shell("strace -f -e trace=write,pwrite64,writev -o " +
                                      shell_quoted((scratch / "trace").string()) + " " +
                                      shell_quoted(program.executable.string()) + " " +
                                      shell_quoted((scratch / "out").string()));
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(read_file(scratch / "out" / "big.bin"), read_file(scratch / "big.bin"));
    std::size_t written = 0, pieces = 0, largest = 0;
    std::regex write_call("write\\([0-9]+, .*, ([0-9]+)\\) += ([0-9]+)");
    for (const std::string &line : lines_of(read_file(scratch / "trace"))) {
        std::smatch call;
        if (!std::regex_search(line, call, write_call)) continue;
        std::size_t count = std::stoul(call[2]);
        if (count < 4096) continue;  // the line printed
        written += count;
        largest = std::max(largest, count);
        ++pieces;
    }
    EXPECT_EQ(written, size);
    EXPECT_LE(largest, std::size_t{1} << 20);
    EXPECT_GE(pieces, 6u);
}
