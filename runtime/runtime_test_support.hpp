// What the runtime's tests share: byte helpers, capturing the restore
// lines, the decoding rule said plainly, and entry tables written out as
// rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entry_table.hpp"
#include "fnv1a.hpp"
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
inline int highest_open_descriptor() {
    int highest = 2;
    DIR *open = ::opendir("/proc/self/fd");
    EXPECT_NE(open, nullptr);
    while (dirent *item = open ? ::readdir(open) : nullptr)
        if (item->d_name[0] != '.' && std::atoi(item->d_name) > highest) highest = std::atoi(item->d_name);
    if (open) ::closedir(open);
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

// A unit's columns made from such rows; each file's size is what its text
// decodes to, as the generator records it.
class test_table {
public:
    test_table(std::initializer_list<test_entry> rows) : test_table(std::vector<test_entry>(rows)) {}
    explicit test_table(const std::vector<test_entry> &rows) {
        for (const test_entry &row : rows) {
            paths_.push_back(row.path);
            texts_.push_back(row.text);
            lengths_.push_back(row.base64_length);
            buffers_.push_back(row.buffer_size);
            sizes_.push_back(row.text ? reference_decode(std::string(row.text, row.base64_length)).size() : 0);
            hashes_.push_back(row.hash);
            bits_.push_back(row.permissions);
        }
        // The index as the generator sorts it.
        for (std::size_t i = 0; i < paths_.size(); ++i) by_path_.push_back(i);
        std::sort(by_path_.begin(), by_path_.end(), [&](std::size_t a, std::size_t b) {
            return std::string(paths_[a]) < std::string(paths_[b]);
        });
        kept_.assign(paths_.size() + 1, nullptr);
        table_ = {paths_.size(),  paths_.data(),  texts_.data(),  lengths_.data(), buffers_.data(),
                  sizes_.data(), hashes_.data(), bits_.data(), by_path_.data(), kept_.data()};
    }
    // find_entry keeps what it decodes for the program's lifetime, as units
    // do; a table made for one test gives it back when it goes.
    ~test_table() {
        for (const unsigned char *block : kept_) delete[] block;
    }
    test_table(const test_table &) = delete;
    test_table &operator=(const test_table &) = delete;
    operator const quennate_runtime::entry_table &() const { return table_; }

private:
    std::vector<const char *> paths_, texts_;
    std::vector<std::size_t> lengths_, buffers_;
    std::vector<std::size_t> sizes_;
    std::vector<std::uint64_t> hashes_;
    std::vector<unsigned> bits_;
    std::vector<std::size_t> by_path_;
    std::vector<const unsigned char *> kept_;
    quennate_runtime::entry_table table_{};
};

}  // namespace
}  // namespace runtime_test
