// A program built for another CPU (or for 32-bit x86) with two units of one
// tree, one of each form: it recreates the tree below DIR/base64 and DIR/raw,
// checks that a second run changes nothing and that verify agrees, and that
// the read API gives every file's bytes. With "remove-extra" it recreates
// removing what the units do not hold, and "durable" flushes too. The
// caller compares the trees with the original; a line on stdout names each
// failure, and the status is their count.
#include <cstdio>
#include <string>
#include <string_view>

#include "_cross_base64.hpp"
#include "_cross_raw.hpp"

namespace {

int failures = 0;

void fail(const std::string &what) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures;
}

template <class Recreate, class Verify, class List, class Read, class Find, class Options>
void round_trip(const std::string &form, const std::string &dir, bool remove_extra, Recreate recreate,
                Verify verify, List list, Read read, Find find, Options how) {
    how.print = false;
    how.remove_extra = remove_extra;
    recreate(dir, how);
    if (!recreate(dir, how).empty()) fail(form + ": a second run changed something");
    if (!verify(dir, how).empty()) fail(form + ": verify finds changes after a run");
    auto files = list();
    if (files.empty()) fail(form + ": no files listed");
    for (const auto &file : files) {
        std::string content;
        std::string_view bytes;
        if (!read(file.path, content) || content.size() != file.size)
            fail(form + ": read_file " + file.path);
        if (!find(file.path, bytes) || bytes != content) fail(form + ": find_file " + file.path);
    }
    std::string content = "untouched";
    if (read("no such file", content) || content != "untouched") fail(form + ": read_file of no file");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [remove-extra]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const bool remove_extra = argc > 2 && std::string(argv[2]) == "remove-extra";
    try {
        namespace b = recreate_cross_base64;
        namespace r = recreate_cross_raw;
        round_trip("base64", dir + "/base64", remove_extra,
                   [](const std::string &d, const b::options &o) { return b::recreate_tree(d, o); },
                   [](const std::string &d, const b::options &o) { return b::verify_tree(d, o); },
                   b::list_files, b::read_file, b::find_file, b::options());
        round_trip("raw", dir + "/raw", remove_extra,
                   [](const std::string &d, const r::options &o) { return r::recreate_tree(d, o); },
                   [](const std::string &d, const r::options &o) { return r::verify_tree(d, o); },
                   r::list_files, r::read_file, r::find_file, r::options());
    } catch (const std::exception &error) {
        fail(std::string("an error: ") + error.what());
    }
    return failures;
}
