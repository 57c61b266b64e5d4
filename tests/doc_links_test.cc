// Every relative link of the README, docs/ and bench/README.md leads to a
// file that exists, and to a heading there when it names one: pages move
// and headings get renamed, and a reader should never land nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "test_support.hpp"

using namespace test_support;

namespace {

struct doc_link {
    std::string target;  // as written: path, "#fragment" or both
    std::size_t line;    // from 1
};

bool is_fence(const std::string &line) {
    std::size_t at = line.find_first_not_of(' ');
    return at != std::string::npos && line.compare(at, 3, "```") == 0;
}

// The line with its code spans blanked out, so that a link written as code
// (`[x](y)`) is not taken for one.
std::string without_code_spans(const std::string &line) {
    std::string text = line;
    std::size_t at = 0;
    while ((at = text.find('`', at)) != std::string::npos) {
        std::size_t after = text.find_first_not_of('`', at);
        if (after == std::string::npos) break;  // a run of backticks that ends the line opens nothing
        std::size_t run = after - at;
        std::size_t close = text.find(std::string(run, '`'), at + run);
        if (close == std::string::npos) break;
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(at),
                  text.begin() + static_cast<std::ptrdiff_t>(close + run), ' ');
        at = close + run;
    }
    return text;
}

// The inline links and images of a Markdown text, outside fenced code and
// code spans; a link's title ("[x](y "title")") is not part of its target.
std::vector<doc_link> links_in(const std::string &markdown) {
    std::vector<doc_link> links;
    bool in_fence = false;
    std::size_t number = 0;
    for (const std::string &raw : lines_of(markdown)) {
        ++number;
        if (is_fence(raw)) {
            in_fence = !in_fence;
            continue;
        }
        if (in_fence) continue;
        std::string line = without_code_spans(raw);
        for (std::size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
            // <...> holds a target with spaces in it
            const bool bracketed = line.compare(at + 2, 1, "<") == 0;
            std::size_t start = at + (bracketed ? 3 : 2);
            std::size_t end = bracketed ? line.find('>', start) : line.find_first_of(") ", start);
            if (end == std::string::npos) continue;
            links.push_back({line.substr(start, end - start), number});
        }
    }
    return links;
}

// A URL with a scheme (https:, mailto:) points outside the repository.
bool is_external(const std::string &target) {
    std::size_t colon = target.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return std::isalpha(static_cast<unsigned char>(target[0])) != 0;
}

// The anchor a heading gets where Markdown is rendered for a repository:
// lower case, spaces become "-", punctuation but "-" and "_" goes, bytes
// beyond ASCII stay.
std::string anchor_of(const std::string &heading) {
    std::string anchor;
    for (char c : heading) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80 || std::isalnum(u) || c == '-' || c == '_')
            anchor += static_cast<char>(std::tolower(u));
        else if (c == ' ')
            anchor += '-';
    }
    return anchor;
}

// Every heading's anchor in a Markdown text; a repeated one gets "-1",
// "-2" after it, in order.
std::set<std::string> anchors_in(const std::string &markdown) {
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    bool in_fence = false;
    for (const std::string &line : lines_of(markdown)) {
        if (is_fence(line)) {
            in_fence = !in_fence;
            continue;
        }
        std::size_t hashes = line.find_first_not_of('#');
        if (in_fence || hashes == 0 || hashes > 6 || hashes == std::string::npos || line[hashes] != ' ')
            continue;
        std::string text = line.substr(hashes + 1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '#')) text.pop_back();
        std::string anchor = anchor_of(text);
        int repeat = seen[anchor]++;
        anchors.insert(repeat == 0 ? anchor : anchor + "-" + std::to_string(repeat));
    }
    return anchors;
}

std::vector<fs::path> documentation_pages() {
    const fs::path root = project_source_dir();
    std::vector<fs::path> pages = {root / "README.md", root / "bench" / "README.md"};
    for (const fs::directory_entry &item : fs::directory_iterator(root / "docs"))
        if (item.path().extension() == ".md") pages.push_back(item.path());
    std::sort(pages.begin(), pages.end());
    return pages;
}

}  // namespace

TEST(DocumentationLinks, AreFoundOutsideCodeWithoutTheirTitles) {
    const std::string text =
        "See [the API](docs/api.md) and [errors](docs/errors.md#generating \"title\").\n"
        "`[not a link](nowhere.md)` but ![a picture](<img/a b.png>) ``\n"
        "```sh\n"
        "echo [inside](fence.md)\n"
        "```\n"
        "[away](https://example.org/x) [here](#a-heading)\n";
    std::vector<std::string> targets;
    std::vector<std::size_t> lines;
    for (const doc_link &link : links_in(text)) {
        targets.push_back(link.target);
        lines.push_back(link.line);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"docs/api.md", "docs/errors.md#generating", "img/a b.png",
                                                 "https://example.org/x", "#a-heading"}));
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 1, 2, 6, 6}));
    EXPECT_TRUE(is_external("https://example.org/x"));
    EXPECT_TRUE(is_external("mailto:someone@example.org"));
    EXPECT_FALSE(is_external("docs/api.md"));
    EXPECT_FALSE(is_external("#a-heading"));
}

TEST(DocumentationLinks, HeadingsGetTheAnchorsTheyAreRenderedWith) {
    struct {
        std::string heading;
        std::string anchor;
    } cases[] = {
        {"The program API", "the-program-api"},
        {"Use it with CMake", "use-it-with-cmake"},
        {"`--raw` / `RAW`: bytes as they are", "--raw--raw-bytes-as-they-are"},
        {"What is kept", "what-is-kept"},
        {"Size (measured, g++ 12)", "size-measured-g-12"},
        {"über_alles", "\xc3\xbc" "ber_alles"},
    };
    for (const auto &c : cases) EXPECT_EQ(anchor_of(c.heading), c.anchor) << c.heading;
    EXPECT_EQ(anchors_in("# Size\n## Size ##\n```\n# not a heading\n```\n#not either\n### Size\n"),
              (std::set<std::string>{"size", "size-1", "size-2"}));
}

TEST(DocumentationLinks, EveryRelativeLinkLeadsToAFileAndHeadingThatExist) {
    std::vector<fs::path> pages = documentation_pages();
    ASSERT_GE(pages.size(), 3u);
    std::size_t checked = 0;
    for (const fs::path &page : pages) {
        const std::string text = read_file(page);
        for (const doc_link &link : links_in(text)) {
            if (is_external(link.target)) continue;
            SCOPED_TRACE(page.string() + ":" + std::to_string(link.line) + ": " + link.target);
            std::size_t hash = link.target.find('#');
            const std::string path = link.target.substr(0, hash);
            const fs::path target = path.empty() ? page : (page.parent_path() / path).lexically_normal();
            ++checked;
            if (!fs::exists(target)) {
                ADD_FAILURE() << "no such file: " << target;
                continue;
            }
            if (hash == std::string::npos) continue;
            ASSERT_TRUE(fs::is_regular_file(target)) << "a heading in a directory";
            std::set<std::string> anchors = anchors_in(read_file(target));
            EXPECT_TRUE(anchors.count(link.target.substr(hash + 1)))
                << "no heading with that anchor in " << target;
        }
    }
    EXPECT_GT(checked, 0u) << "no links found at all";
}
