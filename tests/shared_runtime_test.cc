// Units made with --shared-runtime: one runtime object, compiled once, linked
// by an executable, a static library and a shared library that each hold a
// unit; every unit serves its own files. Two runtimes of different text keep
// apart in one program; the header never moves with the bytes or bits, nor
// with the output directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

// Each of the three calls its own unit through a function of its own; main
// asks each what it holds and has each recreate its files.
const char library_source[] = R"(#include "_@STEM@.hpp"
#include <string>
std::string @STEM@_holds() {
    std::string names;
    for (const auto &file : recreate_@STEM@::list_files()) names += file.path + " ";
    std::string_view bytes;
    if (recreate_@STEM@::find_file("@STEM@.txt", bytes)) names += std::string(bytes);
    return names;
}
bool @STEM@_recreate(const std::string &dir) { return recreate_@STEM@::recreate_tree(dir); }
)";

const char program_source[] = R"(#include <cstdio>
#include <string>
std::string program_holds();
std::string archive_holds();
std::string library_holds();
bool program_recreate(const std::string &dir);
bool archive_recreate(const std::string &dir);
bool library_recreate(const std::string &dir);
int main(int, char **argv) {
    std::printf("%s|%s|%s\n", program_holds().c_str(), archive_holds().c_str(), library_holds().c_str());
    std::string dir = argv[1];
    bool made = program_recreate(dir + "/p") && archive_recreate(dir + "/a") && library_recreate(dir + "/l");
    return made ? 0 : 1;
}
)";

std::vector<std::string> names_in(const fs::path &directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry &item : fs::directory_iterator(directory)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string with_stem(std::string text, const std::string &stem) {
    return std::regex_replace(text, std::regex("@STEM@"), stem);
}

struct form_case {
    const char *name;
    const char *options;  // besides --shared-runtime
};

class SharedRuntime : public testing::TestWithParam<form_case> {};

// The build in the shell: the runtime compiled once (position-independent,
// for the shared library too), each unit's sources compiled apart.
TEST_P(SharedRuntime, OneRuntimeServesAnExecutableAStaticAndASharedLibrary) {
    scratch_directory scratch;
    std::string compile = "g++ -std=c++17 -O1 -fPIC -Wall -Wextra -Wpedantic -Werror -c";
    std::string build = "set -e; cd " + shell_quoted(scratch.path.string()) + "; " + compile +
                        " runtime/_quennate_runtime.cpp -o runtime.o; ";
    ASSERT_EQ(run_shell(shell_quoted(quennate_program().string()) + " --write-runtime " +
                        shell_quoted((scratch / "runtime").string())).status, 0);
    for (const char *stem : {"program", "archive", "library"}) {
        write_file(scratch / "in" / stem / (std::string(stem) + ".txt"), std::string("the ") + stem + "'s",
                   rw_owner);
        write_file(scratch / "in" / stem / "common.txt", stem, rw_owner);
        command_result made = generate_unit(scratch / "in" / stem, scratch / stem,
                                            std::string("--shared-runtime ") + GetParam().options);
        ASSERT_EQ(made.status, 0) << made.err;
        write_file(scratch / (std::string(stem) + ".cpp"), with_stem(library_source, stem), rw_owner);
        for (const fs::path &source : unit_sources(scratch / stem, stem))
            build += compile + " -I" + stem + " " + shell_quoted(source.string()) + " -o " +
                     shell_quoted((scratch / stem).string() + "_" + source.filename().string() + ".o") + "; ";
        build += compile + " -I" + stem + " " + stem + ".cpp -o " + stem + ".o; ";
    }
    write_file(scratch / "main.cpp", program_source, rw_owner);
    build += "ar rcs libarchive.a archive.o archive_*.o; "
             "g++ -shared library.o library_*.o runtime.o -o liblibrary.so; "
             "g++ main.cpp program.o program_*.o runtime.o libarchive.a -L. -llibrary -Wl,-rpath,\"$PWD\" -o all";
    command_result built = run_shell(build);
    ASSERT_EQ(built.status, 0) << built.err;
    command_result ran = run_shell(shell_quoted((scratch / "all").string()) + " " +
                                   shell_quoted((scratch / "out").string()));
    ASSERT_EQ(ran.status, 0) << ran.err << ran.out;
    EXPECT_NE(ran.out.find("common.txt program.txt the program's|common.txt archive.txt the archive's|"
                           "common.txt library.txt the library's\n"),
              std::string::npos)
        << ran.out;
    for (const char *stem : {"program", "archive", "library"}) {
        std::string dir = std::string(1, stem[0]);
        EXPECT_EQ(read_file(scratch / "out" / dir / (std::string(stem) + ".txt")), std::string("the ") + stem + "'s");
        EXPECT_EQ(read_file(scratch / "out" / dir / "common.txt"), stem);
    }
    // The shared library exports none of the runtime's names.
    command_result exported = run_shell("nm -D --defined-only " + shell_quoted((scratch / "liblibrary.so").string()));
    EXPECT_EQ(exported.out.find("quennate_runtime"), std::string::npos) << exported.out;
}

INSTANTIATE_TEST_SUITE_P(Forms, SharedRuntime,
                         testing::Values(form_case{"base64", ""}, form_case{"raw", "--raw"}),
                         [](const testing::TestParamInfo<form_case> &info) { return std::string(info.param.name); });

// A second quennate version is faked by another digest in the runtime's
// text and in its unit's: both runtimes and both units link into one
// program, each unit calling its own runtime, and one source includes both
// headers, each naming its own version's types.
TEST(SharedRuntimeVersions, TwoRuntimesOfDifferentTextLinkTogether) {
    scratch_directory scratch;
    write_file(scratch / "old" / "old.txt", "old", rw_owner);
    write_file(scratch / "new" / "new.txt", "new", rw_owner);
    for (const char *stem : {"old", "new"})
        ASSERT_EQ(generate_unit(scratch / stem, scratch / (std::string(stem) + "_unit"), "--shared-runtime").status, 0);
    ASSERT_EQ(run_shell(shell_quoted(quennate_program().string()) + " --write-runtime " +
                        shell_quoted((scratch / "runtime").string())).status, 0);
    std::string runtime = read_file(scratch / "runtime" / "_quennate_runtime.cpp");
    std::smatch version;
    ASSERT_TRUE(std::regex_search(runtime, version, std::regex("inline namespace (v_[0-9a-f]{16}) ")));
    const std::string faked = "v_0000000000000000";
    ASSERT_NE(version[1], faked);
    auto refaked = [&](const std::string &text) {
        return std::regex_replace(text, std::regex(version[1].str()), faked);
    };
    write_file(scratch / "runtime" / "old_runtime.cpp", refaked(runtime), rw_owner);
    for (const char *file : {"_old.cpp", "_old.hpp"})
        write_file(scratch / "old_unit" / file, refaked(read_file(scratch / "old_unit" / file)), rw_owner);
    write_file(scratch / "main.cpp",
               "#include \"_old.hpp\"\n#include \"_new.hpp\"\n#include <cstdio>\n"
               "int main() {\n    std::string a, b;\n"
               "    bool right = recreate_old::read_file(\"old.txt\", a) && recreate_new::read_file(\"new.txt\", b) &&\n"
               "        a == \"old\" && b == \"new\" && !recreate_old::read_file(\"new.txt\", a);\n"
               "    std::puts(right ? \"apart\" : \"mixed\");\n    return right ? 0 : 1;\n}\n",
               rw_owner);
    command_result built = run_shell("cd " + shell_quoted(scratch.path.string()) +
                                     " && g++ -std=c++17 -Iold_unit -Inew_unit main.cpp old_unit/_old.cpp "
                                     "new_unit/_new.cpp runtime/_quennate_runtime.cpp runtime/old_runtime.cpp -o both");
    ASSERT_EQ(built.status, 0) << built.err;
    command_result ran = run_shell(shell_quoted((scratch / "both").string()));
    EXPECT_EQ(ran.out, "apart\n");
    command_result symbols = run_shell("nm -C " + shell_quoted((scratch / "both").string()) + " | grep -c '" +
                                       faked + "::recreate('");
    EXPECT_EQ(symbols.out, "1\n") << "the faked runtime's walk is not in the program";
}

// The header names only what stays when bytes or bits change, and nothing
// of where it was written; a unit's form and runtime choice still tell
// their headers apart, so that a mix of them in one program never clashes.
TEST(UnitHeader, SameTextForOtherBytesBitsAndOutputDirectories) {
    scratch_directory scratch;
    write_file(scratch / "one" / "tree" / "a.txt", "first bytes", rw_owner);
    write_file(scratch / "one" / "tree" / "sub" / "b.txt", "b", rw_owner);
    write_file(scratch / "two" / "tree" / "a.txt", "other bytes, longer", rw_owner | fs::perms::group_read);
    write_file(scratch / "two" / "tree" / "sub" / "b.txt", "c", fs::perms::owner_all);
    for (const char *options : {"", "--raw", "--shared-runtime", "--raw --shared-runtime"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(generate_unit(scratch / "one" / "tree", scratch / "out1" / options, options).status, 0);
        ASSERT_EQ(generate_unit(scratch / "two" / "tree", scratch / "deeper" / "out2" / options, options).status, 0);
        const fs::path one = scratch / "out1" / options, two = scratch / "deeper" / "out2" / options;
        EXPECT_TRUE(read_file(one / "_tree.hpp") == read_file(two / "_tree.hpp")) << "the header moved";
        // Only the data source holds what moved: the raw form's other source stays too.
        bool raw = std::string(options).find("--raw") != std::string::npos;
        const char *data = raw ? "_tree.data.cpp" : "_tree.cpp";
        EXPECT_FALSE(read_file(one / data) == read_file(two / data)) << "the bytes are in no source";
        if (raw) {
            EXPECT_TRUE(read_file(one / "_tree.cpp") == read_file(two / "_tree.cpp")) << "the source moved";
        }
    }
    std::set<std::string> headers;
    for (const char *options : {"", "--raw", "--shared-runtime", "--raw --shared-runtime"})
        headers.insert(read_file(scratch / "out1" / options / "_tree.hpp"));
    EXPECT_EQ(headers.size(), 4u);
}

// A unit made alone still carries its runtime and compiles by itself, also
// when a shared-runtime unit of another stem is in the same program.
TEST(SelfContainedUnit, CompilesAloneAndBesideASharedRuntimeUnit) {
    scratch_directory scratch;
    write_file(scratch / "own" / "own.txt", "own", rw_owner);
    write_file(scratch / "thin" / "thin.txt", "thin", rw_owner);
    ASSERT_EQ(generate_unit(scratch / "own", scratch / "own_unit").status, 0);
    ASSERT_EQ(generate_unit(scratch / "thin", scratch / "thin_unit", "--shared-runtime").status, 0);
    ASSERT_EQ(run_shell(shell_quoted(quennate_program().string()) + " --write-runtime " +
                        shell_quoted((scratch / "runtime").string())).status, 0);
    write_file(scratch / "main.cpp",
               "#include \"_own.hpp\"\n#include \"_thin.hpp\"\n"
               "int main() { std::string a, b; return recreate_own::read_file(\"own.txt\", a) && "
               "recreate_thin::read_file(\"thin.txt\", b) && a == \"own\" && b == \"thin\" ? 0 : 1; }\n",
               rw_owner);
    std::string in = "cd " + shell_quoted(scratch.path.string()) + " && ";
    command_result alone = run_shell(in + "g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -c own_unit/_own.cpp -o own.o");
    EXPECT_EQ(alone.status, 0) << alone.err;
    command_result both = run_shell(in + "g++ -std=c++17 -Iown_unit -Ithin_unit main.cpp own.o thin_unit/_thin.cpp "
                                         "runtime/_quennate_runtime.cpp -o both && ./both");
    EXPECT_EQ(both.status, 0) << both.err;
}

// --write-runtime writes its one file, leaves it untouched when it holds the
// same text, and takes no input.
TEST(WriteRuntime, WritesOneFileOnceAndRefusesAnInput) {
    scratch_directory scratch;
    const std::string quennate = shell_quoted(quennate_program().string());
    ASSERT_EQ(run_shell(quennate + " --write-runtime " + shell_quoted((scratch / "rt").string())).status, 0);
    const fs::path source = scratch / "rt" / "_quennate_runtime.cpp";
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(source, long_ago);
    ASSERT_EQ(run_shell(quennate + " --write-runtime " + shell_quoted((scratch / "rt").string())).status, 0);
    EXPECT_EQ(fs::last_write_time(source), long_ago);
    EXPECT_EQ(names_in(scratch / "rt"), std::vector<std::string>{"_quennate_runtime.cpp"});
    struct refusal {
        std::string arguments, problem;
    };
    for (const refusal &c : {refusal{"--write-runtime", "missing OUTDIR"},
                             refusal{"--write-runtime in out", "extra operand 'out'"},
                             refusal{"--write-runtime --raw out",
                                     "--write-runtime writes the runtime alone, so it takes no other option but -q"}}) {
        SCOPED_TRACE(c.arguments);
        command_result refused = run_shell(quennate + " " + c.arguments);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "quennate: " + c.problem + "\nTry 'quennate --help' for more information.\n");
    }
}

}  // namespace
