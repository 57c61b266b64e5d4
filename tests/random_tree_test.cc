// Seeded random trees round-trip through generate, compile, run, compare:
// names from a hostile alphabet, random bytes and sizes, random permission
// bits with set-ID and sticky bits, nested directories. A failing seed can
// be replayed as it is; the trees depend on nothing but the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>

#include "recreation_program.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

// Pieces names are made of: quoting and escaping hazards, comment and
// trigraph openers, control bytes, UTF-8 and bytes that are not UTF-8.
const char *const name_pieces[] = {
    "a", "Z", "7", "_", "-", ".", " ", "  ", "\"", "'", "\\", "\\\\", "\n", "\t", "\r", "?",
    "?\?=", "?\?(", "*", "$", "`", "%s", "#", ";", "{", "}", "~",
    "\x01", "\x7f", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\x80",
    "\xed\xa0\x80",
};

struct random_file {
    std::string name;
    std::string bytes;
    fs::perms permissions;
};

struct random_directory {
    std::string name;
    std::vector<random_file> files;
    std::vector<random_directory> directories;
};

// Plain engine output only: distributions may differ between libraries and
// the tree must be the same everywhere.
struct tree_maker {
    std::mt19937_64 engine;
    std::size_t total_bytes = 0;

    explicit tree_maker(std::uint64_t seed) : engine(seed) {}

    std::size_t pick(std::size_t count) { return static_cast<std::size_t>(engine() % count); }

    // "/" cannot be in a name, so "*/" comes from a directory name ending in
    // "*" and "/*" from a name starting with it.
    std::string name(std::set<std::string> &taken, const char *start = "",
                     const char *ending = "") {
        for (;;) {
            std::string made = start;
            for (std::size_t n = 1 + pick(8); n > 0; --n)
                made += name_pieces[pick(std::size(name_pieces))];
            made += ending;
            if (made == "." || made == "..") continue;
            if (taken.insert(made).second) return made;
        }
    }

    std::size_t size() {
        switch (pick(8)) {
        case 0: return 0;
        case 1: case 2: return pick(8);
        case 3: case 4: case 5: return pick(4096);
        default: return total_bytes > (3u << 20) ? pick(4096) : pick(300 << 10);
        }
    }

    std::string bytes(std::size_t count) {
        std::string made(count, '\0');
        if (pick(5) == 0) {  // long runs compress nothing away, but look different
            std::fill(made.begin(), made.end(), static_cast<char>(engine()));
        } else {
            for (char &c : made) c = static_cast<char>(engine());
        }
        total_bytes += count;
        return made;
    }

    // Any of the 12 bits, except that the owner keeps read (so the tree can
    // be generated without privileges) and write (so it can be cleaned up).
    fs::perms permissions() {
        unsigned bits = static_cast<unsigned>(engine() & 07777);
        return static_cast<fs::perms>(bits | 0600);
    }

    random_directory directory(std::string own_name, int depth) {
        random_directory made{std::move(own_name), {}, {}};
        std::set<std::string> taken;
        for (std::size_t n = 1 + pick(6); n > 0; --n) {
            const char *start = depth > 0 && made.files.empty() ? "*" : "";
            made.files.push_back({name(taken, start), bytes(size()), permissions()});
        }
        if (depth < 3) {
            for (std::size_t n = depth == 0 ? 2 + pick(2) : pick(3); n > 0; --n)
                made.directories.push_back(
                    directory(name(taken, "", n == 1 ? "*" : ""), depth + 1));
        }
        return made;
    }
};

void write_tree(const random_directory &directory, const fs::path &at) {
    fs::create_directories(at);
    for (const random_file &file : directory.files)
        write_file(at / file.name, file.bytes, file.permissions);
    for (const random_directory &sub : directory.directories) write_tree(sub, at / sub.name);
}

// Control characters are escaped, so that every name stays on its line.
std::string quoted_as_printed(const std::string &name) {
    std::string quoted = "\"";
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        char escaped[8];
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n' || c == '\t' || c == '\r') {
            quoted += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The first run's output: one "created" line per file, in entry order (each
// directory's files by size, then name, then its subdirectories by name).
void expected_first_output(const random_directory &directory, std::string &output) {
    std::vector<const random_file *> files;
    for (const random_file &file : directory.files) files.push_back(&file);
    std::sort(files.begin(), files.end(), [](const random_file *a, const random_file *b) {
        if (a->bytes.size() != b->bytes.size()) return a->bytes.size() < b->bytes.size();
        return a->name < b->name;
    });
    for (const random_file *file : files)
        output += "[quennate] " + quoted_as_printed(file->name) + ": created\n";
    std::vector<const random_directory *> subs;
    for (const random_directory &sub : directory.directories) subs.push_back(&sub);
    std::sort(subs.begin(), subs.end(), [](const random_directory *a, const random_directory *b) {
        return a->name < b->name;
    });
    for (const random_directory *sub : subs) expected_first_output(*sub, output);
}

// Names as C escapes, so a failure message shows what the bytes were.
std::string printable(const std::string &text) {
    std::string shown;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            shown += escaped;
        }
    }
    return shown;
}

class RandomTree : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomTree, RoundTripsThroughAUnit) {
    tree_maker maker(GetParam());
    random_directory root = maker.directory("tree", 0);
    scratch_directory scratch;
    write_tree(root, scratch / "tree");
    auto expected = tree_image(scratch / "tree");

    // The seeds are chosen so that each tree has the hazards the maker aims at.
    auto any = [&](auto predicate) {
        return std::any_of(expected.begin(), expected.end(),
                           [&](const auto &item) { return predicate(item.first, item.second); });
    };
    auto has_bit = [&](fs::perms bit) {
        return any([&](const std::string &, const file_image &file) {
            return (file.permissions & bit) != fs::perms::none;
        });
    };
    EXPECT_TRUE(any([](const std::string &path, const file_image &) {
        return path.find("*/*") != std::string::npos;
    }));
    EXPECT_TRUE(
        any([](const std::string &, const file_image &file) { return file.bytes.empty(); }));
    EXPECT_TRUE(any([](const std::string &, const file_image &file) {
        return file.bytes.size() > (100u << 10);
    }));
    EXPECT_TRUE(has_bit(fs::perms::set_uid));
    EXPECT_TRUE(has_bit(fs::perms::set_gid));
    EXPECT_TRUE(has_bit(fs::perms::sticky_bit));

    recreation_program program(scratch / "tree", "tree", false);
    fs::path out = scratch / "out";
    command_result first = program.run(out);
    ASSERT_EQ(first.status, 0) << first.err;
    RecordProperty("files", static_cast<int>(expected.size()));
    RecordProperty("bytes", static_cast<int>(maker.total_bytes));
    std::string expected_output;
    expected_first_output(root, expected_output);
    EXPECT_EQ(printable(first.out), printable(expected_output));
    EXPECT_EQ(first.err, "returned true\n");

    auto actual = tree_image(out);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto &[name, image] = expected[i];
        ASSERT_EQ(printable(actual[i].first), printable(name));
        EXPECT_TRUE(actual[i].second.bytes == image.bytes) << printable(name);
        EXPECT_EQ(static_cast<unsigned>(actual[i].second.permissions),
                  static_cast<unsigned>(image.permissions))
            << printable(name);
    }

    command_result second = program.run(out);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(printable(second.out), "");
    EXPECT_EQ(second.err, "returned false\n");
    EXPECT_EQ(tree_image(out), expected);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTree, ::testing::Values(1u, 2u, 3u));

}  // namespace
