// The runtime's parts build on each other in one direction: runtime.hpp
// lists them in order, and each part includes only parts listed before it.
// A part that included one listed after it would make a circle the moment
// that one needed it, and the amalgamated text would then depend on which
// part happened to be pasted first.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.hpp"

using namespace test_support;

namespace {

std::vector<std::string> local_includes(const std::string &text) {
    std::vector<std::string> names;
    static const std::regex include("(^|\n)#include \"([^\"]+)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), include), end; it != end; ++it)
        names.push_back((*it)[2]);
    return names;
}

TEST(RuntimeParts, EachIncludesOnlyPartsListedBeforeIt) {
    const fs::path runtime = project_source_dir() / "runtime";
    std::vector<std::string> order = local_includes(read_file(runtime / "runtime.hpp"));
    ASSERT_GT(order.size(), 10u);
    std::map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < order.size(); ++i) place[order[i]] = i;
    for (const std::string &part : order) {
        for (const std::string &included : local_includes(read_file(runtime / part))) {
            SCOPED_TRACE(part + " includes " + included);
            ASSERT_TRUE(place.count(included)) << "not listed in runtime.hpp";
            EXPECT_LT(place[included], place[part]) << "listed after the part that includes it";
        }
    }
    // Every part is listed, but the test support and the tests themselves.
    for (const auto &file : fs::directory_iterator(runtime)) {
        std::string name = file.path().filename().string();
        if (file.path().extension() == ".hpp" && name != "runtime.hpp") EXPECT_TRUE(place.count(name)) << name;
    }
}

}  // namespace
