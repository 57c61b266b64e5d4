// What the runtime's tests share: byte helpers, capturing the restore
// lines, the decoding rule said plainly, and entry tables written out as
// rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fnv1a.hpp"
#include "stored_table.hpp"
#include "test_support.hpp"

namespace runtime_test {
namespace {

namespace fs = std::filesystem;

// The decoding rule one character at a time, as plainly as it can be said:
// the fast path must agree with it on any text.
inline std::vector<unsigned char> reference_decode(const std::string &text) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    std::uint32_t accumulator = 0;
    int bits = -8;
    for (char c : text) {
        if (c == '=') break;
        std::size_t index = alphabet.find(c);
        if (index == std::string::npos) continue;
        accumulator = accumulator * 64 + static_cast<std::uint32_t>(index);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<unsigned char>((accumulator >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

inline std::vector<unsigned char> bytes(const std::string &text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

inline const unsigned char *data_of(const std::string &text) {
    return reinterpret_cast<const unsigned char *>(text.data());
}

inline std::uint64_t hash_of(const std::string &text) { return quennate_runtime::fnv1a_64(text.data(), text.size()); }

// Runs a restore and returns what it printed.
template <class Action>
std::string printed_by(Action action) {
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (...) {
        std::fflush(stdout);
        testing::internal::GetCapturedStdout();
        throw;
    }
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline ino_t inode_of(const fs::path &path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

// The descriptor the next open would get.
inline int lowest_free_descriptor() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return fd;
}

// The highest descriptor open now.
// Without /proc (a container, another system), each number up to the
// descriptor limit is asked.
inline int highest_open_descriptor() {
    int highest = 2;
    DIR *open = ::opendir("/proc/self/fd");
    if (!open) {
        rlimit limit{};
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        int last = limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
        for (int fd = 3; fd < last; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        return highest;
    }
    while (dirent *item = ::readdir(open))
        if (item->d_name[0] != '.' && std::atoi(item->d_name) > highest) highest = std::atoi(item->d_name);
    ::closedir(open);
    return highest;
}

// Lowers this process's soft limit on descriptors for the object's lifetime:
// no descriptor numbered limit or more can be opened.
struct descriptor_limit {
    rlimit saved{};
    explicit descriptor_limit(rlim_t limit) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    descriptor_limit(const descriptor_limit &) = delete;
    descriptor_limit &operator=(const descriptor_limit &) = delete;
    ~descriptor_limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// A row of an entry table as a test writes it: the fields a unit shows for
// an entry. A null text is a recorded empty directory.
struct test_entry {
    const char *path;
    const char *text;
    std::size_t base64_length;
    std::size_t buffer_size;
    std::uint64_t hash;
    unsigned permissions;
};

// A unit's columns made from such rows, as a base64 unit lays them out;
// each file's size is what its text decodes to, as the generator records it.
class test_table {
public:
    test_table(std::initializer_list<test_entry> rows) : test_table(std::vector<test_entry>(rows)) {}
    // With a check column as well, row i's check hash checks[i]; without,
    // the bytes are held to their FNV-1a.
    test_table(const std::vector<test_entry> &rows, const std::vector<unsigned long long> &checks)
        : test_table(rows) {
        checks_ = checks;
        checks_.push_back(0);
        table_.check = checks_.data();
    }
    explicit test_table(const std::vector<test_entry> &rows) {
        // Paths in runs of whole paths and texts in runs of so many
        // characters (pointers into the row's text), as the generator lays
        // them out.
        path_runs_.emplace_back();
        for (const test_entry &row : rows) {
            std::size_t bytes = std::strlen(row.path) + 1;
            if (path_runs_.back().size() + bytes > quennate_runtime::run_bytes - 1) path_runs_.emplace_back();
            path_at_.push_back((static_cast<unsigned long long>(path_runs_.size() - 1)
                                << quennate_runtime::path_run_shift) | path_runs_.back().size());
            path_runs_.back().append(row.path, bytes);
            text_at_.push_back(texts_.size());
            texts_.push_back(row.text);
            for (std::size_t at = quennate_runtime::text_run_characters; row.text && at < row.base64_length;
                 at += quennate_runtime::text_run_characters)
                texts_.push_back(row.text + at);
            lengths_.push_back(row.base64_length);
            buffers_.push_back(row.buffer_size);
            sizes_.push_back(row.text ? reference_decode(std::string(row.text, row.base64_length)).size() : 0);
            hashes_.push_back(row.hash);
            modes_.push_back(row.text ? 0100000u | row.permissions : 0040000u);
        }
        for (const std::string &run : path_runs_) paths_.push_back(run.c_str());
        // The index as the generator sorts it.
        for (std::size_t i = 0; i < rows.size(); ++i) by_path_.push_back(i);
        std::sort(by_path_.begin(), by_path_.end(), [&](unsigned long long a, unsigned long long b) {
            return std::string(rows[a].path) < std::string(rows[b].path);
        });
        kept_.assign(rows.size() + 1, nullptr);
        table_ = {rows.size(),     paths_.data(),   path_at_.data(), sizes_.data(),   hashes_.data(),
                  modes_.data(),   by_path_.data(), nullptr,         nullptr,         texts_.data(),
                  text_at_.data(), lengths_.data(), buffers_.data(), kept_.data()};
    }
    // find keeps what it decodes for the program's lifetime, as units do; a
    // table made for one test gives it back when it goes.
    ~test_table() {
        for (const unsigned char *block : kept_) delete[] block;
    }
    test_table(const test_table &) = delete;
    test_table &operator=(const test_table &) = delete;
    operator const quennate_runtime::stored_table &() const { return table_; }

private:
    std::vector<std::string> path_runs_;
    std::vector<const char *> paths_;
    std::vector<unsigned long long> path_at_;
    std::vector<const char *> texts_;
    std::vector<unsigned long long> text_at_, lengths_, buffers_, sizes_, hashes_, checks_;
    std::vector<unsigned> modes_;
    std::vector<unsigned long long> by_path_;
    std::vector<const unsigned char *> kept_;
    quennate_runtime::stored_table table_{};
};

}  // namespace
}  // namespace runtime_test
