#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "generator.hpp"
#include "runtime.hpp"
#include "runtime_test_support.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using namespace runtime_test;
using test_support::fixture_bytes;
using test_support::random_bytes;

namespace {

// small.txt, sub dir/test2.bin, then a recorded empty directory deep/empty.
const test_table tree_entries{
    {"small.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
    {"sub dir/test2.bin", "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
    {"deep/empty", nullptr, 0, 0, 0, 0},
};

}  // namespace

TEST(ListAndReadEntries, GiveTheFilesAndSkipRecordedDirectories) {
    std::vector<quennate_api::embedded_file> files = list_files(tree_entries);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "small.txt");
    EXPECT_EQ(files[0].size, 1u);
    EXPECT_EQ(files[0].permissions, 0600u);
    EXPECT_EQ(files[1].path, "sub dir/test2.bin");
    EXPECT_EQ(files[1].size, 9u);
    EXPECT_EQ(files[1].permissions, 0700u);

    std::string content = "untouched";
    EXPECT_TRUE(read(tree_entries, "sub dir/test2.bin", content));
    EXPECT_EQ(content, fixture_bytes("test2.bin"));
    EXPECT_TRUE(read(tree_entries, "small.txt", content));
    EXPECT_EQ(content, "x");
    for (const char *absent : {"deep/empty", "deep", "missing", "sub dir", ""}) {
        content = "untouched";
        EXPECT_FALSE(read(tree_entries, absent, content)) << absent;
        EXPECT_EQ(content, "untouched") << absent;
    }
}

// An entry past what a string holds (about 1 GiB on 32-bit systems) is
// refused with false rather than an exception from the string's insides;
// the same row up to the limit reads as ever.
TEST(ListAndReadEntries, AnEntryPastWhatAStringHoldsReadsAsFalse) {
    std::string content = "untouched";
    const unsigned long long most = content.max_size();
    stored_table claimed = tree_entries;
    for (unsigned long long size : {most + 1, ~0ull}) {
        SCOPED_TRACE(size);
        unsigned long long sizes[] = {size, 9, 0, 0};
        claimed.size = sizes;
        EXPECT_FALSE(read(claimed, "small.txt", content));
        EXPECT_EQ(content, "untouched");
        EXPECT_TRUE(read(claimed, "sub dir/test2.bin", content));
        EXPECT_EQ(content, fixture_bytes("test2.bin"));
        content = "untouched";
    }
}

// Reading goes through the text a piece at a time: text with line breaks,
// and an entry longer than many pieces, still come back byte for byte.
TEST(ListAndReadEntries, ReadGivesTheTrueBytesOfAnyText) {
    std::string short_data = random_bytes(1000, 11), clean = quennate::base64_encoded(short_data),
                wrapped;
    for (std::size_t i = 0; i < clean.size(); i += 76) wrapped += clean.substr(i, 76) + "\r\n";
    std::string long_data = random_bytes(3 * 1024 * 1024 + 7, 12),
                long_text = quennate::base64_encoded(long_data);
    // Lines of 61 characters put the ends of the stored runs inside groups.
    std::string wrapped_long;
    for (std::size_t i = 0; i < long_text.size(); i += 60) wrapped_long += long_text.substr(i, 60) + "\n";
    const test_table entries{
        {"wrapped", wrapped.c_str(), wrapped.size(), wrapped.size() * 3 / 4, hash_of(short_data), 0644},
        {"long", long_text.c_str(), long_text.size(), long_text.size() * 3 / 4, hash_of(long_data), 0600},
        {"wrapped long", wrapped_long.c_str(), wrapped_long.size(), wrapped_long.size() * 3 / 4,
         hash_of(long_data), 0600},
    };
    std::string content;
    EXPECT_TRUE(read(entries, "wrapped", content));
    EXPECT_TRUE(content == short_data);
    EXPECT_TRUE(read(entries, "long", content));
    EXPECT_TRUE(content == long_data);
    EXPECT_TRUE(read(entries, "wrapped long", content));
    EXPECT_TRUE(content == long_data);
}

// find hands out the same bytes as read, decoded on the first
// ask and kept: the second ask gives the very same pointer.
TEST(FindEntry, GivesTheKeptBytesAndNothingForWhatIsNoFile) {
    std::string long_data = random_bytes(3 * 1024 * 1024 + 5, 13),
                long_text = quennate::base64_encoded(long_data);
    const test_table entries{
        {"small.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
        {"empty", "", 0, 0, 0xcbf29ce484222325ull, 0644},
        {"deep/empty", nullptr, 0, 0, 0, 0},
        {"sub/long", long_text.c_str(), long_text.size(), long_text.size() * 3 / 4, hash_of(long_data), 0600},
    };
    struct {
        const char *path;
        std::string bytes;
    } files[] = {{"small.txt", "x"}, {"empty", ""}, {"sub/long", long_data}};
    for (const auto &file : files) {
        SCOPED_TRACE(file.path);
        const char *data = nullptr;
        std::size_t size = 99;
        ASSERT_TRUE(find(entries, file.path, std::strlen(file.path), data, size));
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(std::string(data, size) == file.bytes);
        const char *again = nullptr;
        std::size_t again_size = 0;
        ASSERT_TRUE(find(entries, file.path, std::strlen(file.path), again, again_size));
        EXPECT_EQ(again, data) << "decoded a second time";
        EXPECT_EQ(again_size, size);
    }
    const std::string with_nul("small.txt\0", 10);
    for (const std::string &absent : {std::string("deep/empty"), std::string("deep"), std::string("sub"),
                                      std::string("sub/"), std::string("small.tx"), std::string("small.txtx"),
                                      std::string(""), with_nul}) {
        SCOPED_TRACE(absent);
        const char *data = "untouched";
        std::size_t size = 9;
        EXPECT_FALSE(find(entries, absent.data(), absent.size(), data, size));
        EXPECT_EQ(std::string(data, size), "untouched");
    }
}

// Many entries in an order that is not their paths' (entry order puts a
// directory's files before its subdirectories), names that sort close to
// one another, and bytes above 0x7f, which sort after "/" as unsigned bytes:
// every path is found at its own row, and nothing close to one is.
TEST(FindEntry, ThePathIndexFindsEveryRowAndNothingElse) {
    std::vector<std::string> paths;
    for (const char *top : {"z", "a", "a b", "a.b", "a-b", "\xc3\xa9t\xc3\xa9", "A"})
        for (const char *below : {"", "/x", "/x/y", "/\xff", "/a"})
            paths.push_back(std::string(top) + below);
    // Long paths, enough to fill several of the stored runs of paths.
    for (int k = 0; k < 100; ++k) paths.push_back("long/" + std::to_string(k) + std::string(2000, 'n'));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < paths.size(); ++i) texts.push_back(quennate::base64_encoded(paths[i]));
    std::vector<test_entry> rows;
    for (std::size_t i = 0; i < paths.size(); ++i)
        rows.push_back({paths[i].c_str(), texts[i].c_str(), texts[i].size(), texts[i].size() * 3 / 4,
                        hash_of(paths[i]), 0600});
    test_table entries(rows);
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::string content;
        EXPECT_TRUE(read(entries, path, content));
        EXPECT_EQ(content, path) << "found another entry's bytes";
        EXPECT_EQ(row_of_path(entries, path.data(), path.size()),
                  static_cast<std::size_t>(&path - paths.data()));
        for (const std::string &near : {path + "/", path + "x", path.substr(0, path.size() - 1), "/" + path}) {
            if (std::find(paths.begin(), paths.end(), near) != paths.end()) continue;
            EXPECT_FALSE(read(entries, near, content)) << near;
        }
    }
    EXPECT_TRUE(leads_to_entry(entries, "a/", 2));
    EXPECT_TRUE(leads_to_entry(entries, "a/x/", 4));
    EXPECT_FALSE(leads_to_entry(entries, "a/x/y/", 6));
    EXPECT_FALSE(leads_to_entry(entries, "a/a/", 4));
    EXPECT_FALSE(leads_to_entry(entries, "b/", 2));
    EXPECT_TRUE(leads_to_entry(entries, "\xc3\xa9t\xc3\xa9/", 6));
}

namespace {

// Three entries whose kept bytes can be forgotten between rounds: a test
// table keeps them for its lifetime, and this test forks ten times.
struct forgetful_table {
    std::vector<std::string> data, texts;
    std::vector<const char *> paths{"big", "medium", "small"}, text_of;
    std::string path_text{"big\0medium\0small\0", 18};
    std::vector<const char *> path_runs{path_text.data()};
    std::vector<unsigned long long> path_at{0, 4, 11}, text_at, lengths, buffers, sizes, hashes, by_path{0, 1, 2};
    std::vector<unsigned> modes{0100600, 0100600, 0100600};
    std::vector<const unsigned char *> kept{nullptr, nullptr, nullptr, nullptr};
    stored_table table{};

    forgetful_table() {
        data = {random_bytes(64 * 1024 * 1024 + 7, 41), random_bytes(1024 * 1024 + 1, 42), "tiny"};
        for (const std::string &bytes : data) {
            texts.push_back(quennate::base64_encoded(bytes));
            sizes.push_back(bytes.size());
            hashes.push_back(hash_of(bytes));
        }
        // Each text in its runs, as a unit stores it.
        for (const std::string &text : texts) {
            text_at.push_back(text_of.size());
            for (std::size_t at = 0; at < text.size(); at += quennate_runtime::text_run_characters)
                text_of.push_back(text.c_str() + at);
            lengths.push_back(text.size());
            buffers.push_back(text.size() * 3 / 4);
        }
        table = {paths.size(),   path_runs.data(), path_at.data(), sizes.data(),   hashes.data(),
                 modes.data(),   by_path.data(),   nullptr,        nullptr,        text_of.data(),
                 text_at.data(), lengths.data(),   buffers.data(), kept.data()};
    }
    forgetful_table(const forgetful_table &) = delete;
    forgetful_table &operator=(const forgetful_table &) = delete;
    ~forgetful_table() { forget(); }
    void forget() {
        for (const unsigned char *&block : kept) {
            delete[] block;
            block = nullptr;
        }
    }
    const unsigned char *state(std::size_t row) const { return __atomic_load_n(&kept[row], __ATOMIC_ACQUIRE); }
};

// In a child forked while a thread of the parent decodes an entry, what the
// child finds: 0 when every entry came out right.
int child_finds(const forgetful_table &entries) {
    for (std::size_t row : {0, 1, 2}) {
        const char *data = nullptr;
        std::size_t size = 0;
        const char *path = entries.paths[row];
        if (!find(entries.table, path, std::strlen(path), data, size)) return 10 + static_cast<int>(row);
        if (size != entries.data[row].size() || std::memcmp(data, entries.data[row].data(), size) != 0)
            return 20 + static_cast<int>(row);
    }
    return 0;
}

// Waits up to the deadline for the child; killed and reported as -1 when it
// is still running then.
int exit_status_within(pid_t child, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// fork() while another thread decodes an entry for keeps: the child has no
// such thread, yet its lookups of that entry and of entries nobody asked for
// yet come back with the right bytes instead of waiting for ever.
TEST(FindEntry, LookupsInAChildForkedMidDecodeComeBack) {
    forgetful_table entries;
    int forked_mid_decode = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        entries.forget();
        std::atomic<bool> started{false};
        std::thread decoder([&] {
            started.store(true);
            const char *data = nullptr;
            std::size_t size = 0;
            find(entries.table, "big", 3, data, size);
        });
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const unsigned char *before = entries.state(0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(child_finds(entries));
        // A block stands there once decoded; the low bit marks a decode going on.
        if (!before || (reinterpret_cast<std::uintptr_t>(before) & 1u) != 0) ++forked_mid_decode;
        int status = exit_status_within(child, std::chrono::seconds(10));
        decoder.join();
        EXPECT_EQ(status, 0) << (status == -1 ? "the child waited for ever" : "the child found wrong bytes");
        EXPECT_EQ(child_finds(entries), 0) << "the parent's bytes";
    }
    EXPECT_GT(forked_mid_decode, 0) << "every fork came after the decode: the entry is too small to race";
}
