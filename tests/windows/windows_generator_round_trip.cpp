// Run under Windows (wine, in the suite): the base64 and the raw unit that
// quennate.exe generated there from the fixture tree of
// run_windows_generator_tests.sh, compiled with MinGW-w64. Each recreates
// below argv[1] (b64\ and raw\), then again (nothing to change), verifies,
// and reads the files back in memory; the script then compares the trees
// with the fixture. Prints "ok NAME" or "FAILED NAME"; the exit status is
// the number of failures.
#include <cstdio>
#include <string>

#include "_gtree.hpp"
#include "_rtree.hpp"

namespace {

int failures = 0;

void check(const char *name, bool passed) {
    std::printf("%s %s\n", passed ? "ok" : "FAILED", name);
    std::fflush(stdout);
    if (!passed) ++failures;
}

// What both units hold of the fixture, as the script writes it.
template <typename Read> bool reads_back(Read read) {
    std::string content;
    return read("a.txt", content) && content == "hello\n" && read("empty.txt", content) && content.empty() &&
           read("sub/d\xc3\xa9j\xc3\xa0 vu.txt", content) && content == "d\xc3\xa9j\xc3\xa0" &&
           read("sub/deeper/ro.txt", content) && content == "ro" && !read("sub", content) &&
           !read("missing", content);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: windows_generator_round_trip DIR\n");
        return 2;
    }
    const std::string b64 = std::string(argv[1]) + "\\b64", raw = std::string(argv[1]) + "\\raw";
    recreate_gtree::options quiet;
    quiet.print = false;
    check("base64 unit recreates the tree", !recreate_gtree::recreate_tree(b64, quiet).empty());
    check("base64 unit then changes nothing", recreate_gtree::recreate_tree(b64, quiet).empty());
    check("base64 unit verifies the tree", recreate_gtree::verify_tree(b64));
    check("base64 unit reads its files", reads_back([](const char *path, std::string &content) {
              return recreate_gtree::read_file(path, content);
          }));
    recreate_rtree::options quiet_raw;
    quiet_raw.print = false;
    check("raw unit recreates the tree", !recreate_rtree::recreate_tree(raw, quiet_raw).empty());
    check("raw unit then changes nothing", recreate_rtree::recreate_tree(raw, quiet_raw).empty());
    check("raw unit verifies the tree", recreate_rtree::verify_tree(raw));
    check("raw unit reads its files", reads_back([](const char *path, std::string &content) {
              return recreate_rtree::read_file(path, content);
          }));
    std::printf("%d failed\n", failures);
    return failures;
}
