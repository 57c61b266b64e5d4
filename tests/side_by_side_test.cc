// Runs side by side: two programs recreating one directory at once (the
// "defaults on first start" case), with every option, both succeed and
// leave the tree whole, with no temporary behind.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "generator.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

// main(PARENT DIR ROUNDS [keep] [extra] [durable] [backup]): ROUNDS times,
// PARENT is removed and two processes, let go at one instant, recreate DIR
// (below PARENT) with the options; then the tree is verified and searched
// for temporaries. Prints "failed F unverified U left L" and each error.
std::string side_by_side_main(const std::string &stem) {
    std::string text = "#include \"" + quennate::unit_files_for(stem).header + "\"\n";
    text += "namespace unit = recreate_" + stem + ";\n";
    text += R"(
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
namespace fs = std::filesystem;
static int recreate_once(const char *dir, const unit::options &how) {
    try {
        unit::recreate_tree(dir, how);
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
}
int main(int argc, char **argv) {
    if (argc < 4) return 2;
    unit::options how;
    how.print = false;
    for (int i = 4; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "keep") how.keep_existing = true;
        else if (word == "extra") how.remove_extra = true;
        else if (word == "durable") how.durable = true;
        else if (word == "backup") how.backup_suffix = ".orig";
        else return 2;
    }
    const char *parent = argv[1], *dir = argv[2];
    int rounds = std::atoi(argv[3]), failed = 0, unverified = 0, left = 0;
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(parent);
        int go[2];
        if (::pipe(go) != 0) return 2;
        pid_t child = ::fork();
        if (child < 0) return 2;
        if (child == 0) {
            ::close(go[1]);
            char c;
            (void)!::read(go[0], &c, 1);
            std::fflush(stderr);
            ::_exit(recreate_once(dir, how));
        }
        ::close(go[0]);
        ::close(go[1]);  // the child's read returns now
        int mine = recreate_once(dir, how), status = 0;
        ::waitpid(child, &status, 0);
        if (mine != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        try {
            if (!unit::verify_tree(dir, how).empty()) ++unverified;
        } catch (const std::exception &error) {
            std::fprintf(stderr, "verify error: %s\n", error.what());
            ++unverified;
        }
        for (const fs::directory_entry &item : fs::recursive_directory_iterator(parent))
            if (item.path().filename().string().rfind(".quennate-", 0) == 0) {
                std::fprintf(stderr, "left: %s\n", item.path().c_str());
                ++left;
            }
    }
    std::printf("failed %d unverified %d left %d\n", failed, unverified, left);
    return 0;
}
)";
    return text;
}

// The unit: a dozen directories of a few files each, and one deep path.
struct side_by_side_program {
    scratch_directory build;
    fs::path executable = build / "program";

    side_by_side_program() {
        fs::path input = build / "defaults";
        for (int d = 0; d < 12; ++d)
            for (int f = 0; f < 4; ++f) {
                std::string path("d");
                path.append(std::to_string(d));
                path.append("/f");
                path.append(std::to_string(f));
                write_file(input / path, path, rw_owner);
            }
        write_file(input / "a" / "b" / "c" / "d" / "e" / "deep", "deep\n", rw_owner);
        write_file(input / "top", "top\n", rw_owner);
        command_result generated = generate_unit(input, build / "unit");
        if (generated.status != 0) throw std::runtime_error("generating failed:\n" + generated.err);
        write_file(build / "main.cpp", side_by_side_main("defaults"), rw_owner);
        command_result compiled = compile_program(
            {build / "main.cpp", build / "unit" / quennate::unit_files_for("defaults").source}, build / "unit",
            executable, "g++ -std=c++17 -O1");
        if (compiled.status != 0) throw std::runtime_error("compiling failed:\n" + compiled.err);
    }
};

}  // namespace

// Every combination of the options that change what a run does, each for
// many rounds of two runs into one new directory (with a missing parent
// above it, which both create too).
TEST(SideBySide, TwoRunsIntoOneNewDirectoryBothSucceed) {
    side_by_side_program program;
    scratch_directory scratch;
    fs::path parent = scratch / "new", dir = parent / "deeper" / "config";
    const std::vector<std::string> words = {"keep", "extra", "backup", "durable"};
    for (unsigned combination = 0; combination < (1u << words.size()); ++combination) {
        std::string options;
        for (std::size_t i = 0; i < words.size(); ++i)
            if (combination & (1u << i)) options += " " + words[i];
        SCOPED_TRACE("options:" + options);
        // A durable round waits for the disk: fewer of them.
        const char *rounds = combination & 8u ? " 4" : " 50";
        command_result result =
            run_shell("timeout 120 " + shell_quoted(program.executable.string()) + " " +
                      shell_quoted(parent.string()) + " " + shell_quoted(dir.string()) + rounds + options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "failed 0 unverified 0 left 0\n") << result.err.substr(0, 2000);
    }
}
