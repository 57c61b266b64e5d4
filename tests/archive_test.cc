// Archive units (quennate --archive and its parts): the tree as it is, with
// links, times, directory bits and hard links, restored and compared with
// rsync; every difference seen by verification and repaired by recreation;
// times on a filesystem that keeps coarser ones; and the default unit's text
// as it was before archive mode existed.
#include <gtest/gtest.h>

#include <regex>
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
    return std::regex_replace(text, std::regex("\\b(unit|v)_[0-9a-f]{16}\\b"), "$1_DIGEST");
}

std::string digest_of(const std::string &text) {
    quennate::text_digest digest;
    digest.add(text);
    return digest.hex();
}

// What the default units held before archive mode: every text but the
// runtime's (and the names made from its digest), as digests. A unit made
// without --archive must keep them.
TEST(DefaultUnitText, CheckedInUnitsAreAsBeforeArchiveMode) {
    const fs::path generated = project_source_dir() / "generated";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"_original.hpp", "24ab04164a280386"},
        {"_original.cpp", "09acd40cfa2d05fd"},
        {"_test1.hpp", "b91c38f3ec8fc39d"},
        {"_test1.cpp", "fc2484738bad46b4"},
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
        {"_original.hpp", "24ab04164a280386"},
        {"_original.cpp", "4745618ea72a8839"},
        {"_original.data.cpp", "7fd0706c46cfbc70"},
        {"_original.bin", "9618a8b3a6d80ed6"},
    };
    for (const auto &[name, digest] : expected)
        EXPECT_EQ(digest_of(without_runtime(read_file(scratch / "unit" / name), place)), digest) << name;
}

}  // namespace
