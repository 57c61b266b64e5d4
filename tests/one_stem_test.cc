// Two different units of one stem in one program, as a library and the
// program that links it may each bring one: each must serve its own
// callers, never the other's files, whether the library is static or shared
// and the units base64 or raw.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

// Compiled with lib on the include path, so "_email.hpp" is the library's unit here. The two plain
// functions let main.cpp question that unit without including its header, which would clash with
// the program's own of the same name.
const char library_source[] = R"(#include "_email.hpp"
#include <cctype>
#include <string>
#include <utility>
unsigned long library_count() { return recreate_email::list_files().size(); }
bool library_reads(const char *path) {
    std::string content;
    return recreate_email::read_file(path, content);
}
)";

// The same include line, but compiled with program on the include path. Both sides are asked for
// both file names, so a unit serving the wrong caller shows as a wrong count or as a swapped 1 and
// 0.
const char program_source[] = R"(#include "_email.hpp"
#include <cstdio>
#include <cctype>
#include <string>
#include <utility>
unsigned long library_count();
bool library_reads(const char *path);
int main() {
    std::string content;
    std::printf("program sees %lu files, library sees %lu files\n",
                static_cast<unsigned long>(recreate_email::list_files().size()), library_count());
    std::printf("program reads program.txt: %d, lib.txt: %d\n",
                recreate_email::read_file("program.txt", content), recreate_email::read_file("lib.txt", content));
    std::printf("library reads program.txt: %d, lib.txt: %d\n", library_reads("program.txt"),
                library_reads("lib.txt"));
}
)";

struct library_kind {
    const char *name;
    // Builds the library in $dir from lib.cpp and lib/_email.cpp (with
    // $LIB_DATA, a raw unit's data source), then the program from main.cpp
    // and program/_email.cpp ($PROGRAM_DATA) linked with it.
    const char *build;
    // Empty means a base64 unit. The test takes anything else for a raw one and then passes the
    // data sources to the build.
    const char *generator_options = "";
};

class TwoUnitsOfOneStem : public testing::TestWithParam<library_kind> {};

// Generates both units, builds library and program with the parameter's commands, runs the result
// and compares what each side saw.
TEST_P(TwoUnitsOfOneStem, EachServesItsOwnCallers) {
    scratch_directory scratch;
    // The program's input email/, the library's other/email: both give the stem email.
    write_file(scratch / "email" / "program.txt", "the program's", rw_owner);
    // With b.txt and c.txt the program's unit has 3 files against the library's 1. With one file
    // each, the counts would be equal and could not show a mix-up.
    write_file(scratch / "email" / "b.txt", "b", rw_owner);
    write_file(scratch / "email" / "c.txt", "c", rw_owner);
    write_file(scratch / "other" / "email" / "lib.txt", "the library's", rw_owner);
    // The output directories must be called program and lib, since the build commands name them.
    for (const auto &[input, outdir] : {std::pair{"email", "program"}, std::pair{"other/email", "lib"}}) {
        command_result generated = generate_unit(scratch / input, scratch / outdir, GetParam().generator_options);
        ASSERT_EQ(generated.status, 0) << generated.err;
    }
    write_file(scratch / "lib.cpp", library_source, rw_owner);
    write_file(scratch / "main.cpp", program_source, rw_owner);

    const bool raw = *GetParam().generator_options != '\0';
    // The build commands are joined by semicolons, so without set -e a failed compile would be
    // passed over and only the last command's status would count. The two variables are set in the
    // same shell, which expands them when it reaches $LIB_DATA and $PROGRAM_DATA.
    command_result built = run_shell("set -e; cd " + shell_quoted(scratch.path.string()) + "; " +
                                     (raw ? "LIB_DATA=lib/_email.data.cpp PROGRAM_DATA=program/_email.data.cpp; "
                                          : "LIB_DATA= PROGRAM_DATA=; ") +
                                     GetParam().build);
    ASSERT_EQ(built.status, 0) << built.err;
    command_result ran = run_shell(shell_quoted((scratch / "program_with_library").string()));
    ASSERT_EQ(ran.status, 0) << ran.err;
    // Each side finds its own file (1) and not the other's (0).
    EXPECT_EQ(ran.out,
              "program sees 3 files, library sees 1 files\n"
              "program reads program.txt: 1, lib.txt: 0\n"
              "library reads program.txt: 0, lib.txt: 1\n");
}

// A linker takes an archive member only for names still undefined. Were the two units to share
// names, the program's definitions, which come first, would serve lib.o as well, and the static
// link could succeed with the library reading the program's files. In a shared library the
// program's definitions can likewise take the place of its own at load time. The LTO case uses
// gcc-ar so that the archive's index covers the LTO objects, and the shared cases record an
// absolute rpath because the program is started from another directory.
INSTANTIATE_TEST_SUITE_P(
    Libraries, TwoUnitsOfOneStem,
    testing::Values(
        library_kind{"static",
                     "g++ -std=c++17 -c -Ilib lib.cpp -o lib.o; g++ -std=c++17 -c lib/_email.cpp -o unit.o; "
                     "ar rcs libmail.a lib.o unit.o; "
                     "g++ -std=c++17 -Iprogram main.cpp program/_email.cpp libmail.a -o program_with_library"},
        library_kind{"static, raw",
                     "g++ -std=c++17 -c -Ilib lib.cpp -o lib.o; g++ -std=c++17 -c lib/_email.cpp -o unit.o; "
                     "g++ -std=c++17 -c $LIB_DATA -o data.o; ar rcs libmail.a lib.o unit.o data.o; "
                     "g++ -std=c++17 -Iprogram main.cpp program/_email.cpp $PROGRAM_DATA libmail.a "
                     "-o program_with_library",
                     "--raw"},
        library_kind{"static, raw, clang++",
                     "clang++ -std=c++17 -c -Ilib lib.cpp -o lib.o; clang++ -std=c++17 -c lib/_email.cpp -o unit.o; "
                     "clang++ -std=c++17 -c $LIB_DATA -o data.o; ar rcs libmail.a lib.o unit.o data.o; "
                     "clang++ -std=c++17 -Iprogram main.cpp program/_email.cpp $PROGRAM_DATA libmail.a "
                     "-o program_with_library",
                     "--raw"},
        library_kind{"static, raw, LTO",
                     "g++ -std=c++17 -O1 -flto -c -Ilib lib.cpp -o lib.o; "
                     "g++ -std=c++17 -O1 -flto -c lib/_email.cpp -o unit.o; "
                     "g++ -std=c++17 -O1 -flto -c $LIB_DATA -o data.o; gcc-ar rcs libmail.a lib.o unit.o data.o; "
                     "g++ -std=c++17 -O1 -flto -Iprogram main.cpp program/_email.cpp $PROGRAM_DATA libmail.a "
                     "-o program_with_library",
                     "--raw"},
        library_kind{"shared, raw",
                     "g++ -std=c++17 -fPIC -shared -Ilib lib.cpp lib/_email.cpp $LIB_DATA -o libmail.so; "
                     "g++ -std=c++17 -Iprogram main.cpp program/_email.cpp $PROGRAM_DATA -L. -lmail "
                     "-Wl,-rpath,\"$PWD\" -o program_with_library",
                     "--raw"},
        library_kind{"shared",
                     "g++ -std=c++17 -fPIC -shared -Ilib lib.cpp lib/_email.cpp -o libmail.so; "
                     "g++ -std=c++17 -Iprogram main.cpp program/_email.cpp -L. -lmail "
                     "-Wl,-rpath,\"$PWD\" -o program_with_library"},
        library_kind{"shared, clang++",
                     "clang++ -std=c++17 -fPIC -shared -Ilib lib.cpp lib/_email.cpp -o libmail.so; "
                     "clang++ -std=c++17 -Iprogram main.cpp program/_email.cpp -L. -lmail "
                     "-Wl,-rpath,\"$PWD\" -o program_with_library"}),
    [](const testing::TestParamInfo<library_kind> &info) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores in these names, so "static, raw,
        // clang++" becomes "staticrawclang". Names must still differ once the rest is dropped. The
        // cast is there because isalnum is undefined for negative char values.
        for (const char *c = info.param.name; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

// The same unit twice is one set of names: linking both copies directly
// fails, naming the stem, rather than picking one without a word; a raw
// unit's data source too, even alone (its columns and block are named from
// the unit's digest, the same for the same input wherever generated).
TEST(OneUnitTwice, LinkedDirectlyFailsNamingTheStem) {
    // In the last case two/_email.cpp is left out, so a clash can come only from the two data
    // sources.
    struct {
        const char *form, *generator_options, *twice;
    } cases[] = {
        {"base64", "", "one/_email.cpp two/_email.cpp"},
        {"raw", "--raw", "one/_email.cpp one/_email.data.cpp two/_email.cpp two/_email.data.cpp"},
        {"raw, the data sources", "--raw", "one/_email.cpp one/_email.data.cpp two/_email.data.cpp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        scratch_directory scratch;
        write_file(scratch / "email" / "a.txt", "a", rw_owner);
        // One input generated into two directories gives the two copies of the same unit.
        ASSERT_EQ(generate_unit(scratch / "email", scratch / "one", c.generator_options).status, 0);
        ASSERT_EQ(generate_unit(scratch / "email", scratch / "two", c.generator_options).status, 0);
        // Uses the unit through one header, as an ordinary program would. It is never run, since
        // the link is expected to fail.
        write_file(scratch / "main.cpp",
                   "#include \"_email.hpp\"\nint main() { return recreate_email::list_files().size() == 1 ? 0 : 1; }\n",
                   rw_owner);
        command_result linked = run_shell("cd " + shell_quoted(scratch.path.string()) +
                                          " && g++ -std=c++17 -Ione main.cpp " + c.twice + " -o twice");
        EXPECT_NE(linked.status, 0);
        // A nonzero status alone would also fit a compile error or a missing source; this text
        // shows that the linker met the same name twice.
        EXPECT_NE(linked.err.find("multiple definition"), std::string::npos) << linked.err;
        EXPECT_NE(linked.err.find("email"), std::string::npos) << linked.err;
    }
}

}  // namespace
