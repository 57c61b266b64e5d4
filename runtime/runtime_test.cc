#include "runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include <unistd.h>

#include "generator.hpp"
#include "test_support.hpp"

using namespace quennate_runtime;
using test_support::permissions_of;
using test_support::random_bytes;
using test_support::read_file;
using test_support::scratch_directory;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> decode(const std::string &text) {
    std::vector<unsigned char> out(text.size() * 3 / 4 + 1);
    std::size_t length = 12345;
    base64_decode(text.data(), text.size(), out.data(), &length);
    out.resize(length);
    return out;
}

// The decoding rule one character at a time, as plainly as it can be said:
// the fast path must agree with it on any text.
std::vector<unsigned char> reference_decode(const std::string &text) {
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

std::vector<unsigned char> bytes(const std::string &text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

const unsigned char *data_of(const std::string &text) {
    return reinterpret_cast<const unsigned char *>(text.data());
}

std::uint64_t hash_of(const std::string &text) { return fnv1a_64(text.data(), text.size()); }

// Runs a restore and returns what it printed.
template <class Action>
std::string printed_by(Action action) {
    testing::internal::CaptureStdout();
    action();
    std::cout.flush();
    return testing::internal::GetCapturedStdout();
}

ino_t inode_of(const fs::path &path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace

TEST(Fnv1a64, KnownValues) {
    struct {
        std::string input;
        std::uint64_t hash;
    } cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"x", 0xaf63f54c86021707ull},
        {"This is a simple text file.\nIt has multiple lines.\nLine 3.", 0xa526ee9b2778208eull},
        {std::string("\x00\xFF\x42\x13\x37\xDE\xAD\xBE\xEF", 9), 0x8b5c9bd868941442ull},
        {"#!/bin/bash\necho 'Hello from test script'\nexit 0", 0xc6f371f185c9d3eeull},
        {"This file is in a subdirectory.", 0xc4698ecdc7907804ull},
    };
    for (const auto &c : cases) EXPECT_EQ(hash_of(c.input), c.hash) << c.input;
}

TEST(Fnv1a64, ChunkedHashEqualsWholeHash) {
    std::string text = "split anywhere, the hash must not change";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::uint64_t h = fnv1a_64_continue(fnv1a_64_offset_basis, text.data(), cut);
        EXPECT_EQ(fnv1a_64_continue(h, text.data() + cut, text.size() - cut), hash_of(text));
    }
}

TEST(Base64Decode, Cases) {
    struct {
        std::string text;
        std::vector<unsigned char> expected;
    } cases[] = {
        {"eA==", {0x78}},
        {"AP9CEzferb7v", {0x00, 0xFF, 0x42, 0x13, 0x37, 0xDE, 0xAD, 0xBE, 0xEF}},
        {"e\nA==", {0x78}},                                 // line break skipped
        {"e A\t=\r\n=", {0x78}},                             // blanks skipped
        {"eA", {0x78}},                                      // partial group, no padding
        {"AP9CEzf", {0x00, 0xFF, 0x42, 0x13, 0x37}},         // trailing bits dropped
        {"A", {}},                                           // too few bits for a byte
        {"", {}},
        {"AP9C=Ezferb7v", {0x00, 0xFF, 0x42}},               // everything after "=" ignored
        {"A!P9*CE.zf~erb7v", {0x00, 0xFF, 0x42, 0x13, 0x37, 0xDE, 0xAD, 0xBE, 0xEF}},
        {"VGhpcyBmaWxlIGlzIGluIGEgc3ViZGlyZWN0b3J5Lg==", bytes("This file is in a subdirectory.")},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
    };
    for (const auto &c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.text;
}

TEST(Base64Decode, HonoursTextLength) {
    std::string text = "eA==AP9C";
    std::vector<unsigned char> out(8);
    std::size_t length = 0;
    base64_decode(text.data(), 2, out.data(), &length);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(out[0], 0x78);
}

TEST(Base64Decode, AgreesWithPerCharacterRuleOnRandomAndHostileText) {
    const std::string clean = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string hostile = "\n\r\t =-_.!*\x80\xff\0";
    std::mt19937 random(20261220);
    for (int round = 0; round < 2000; ++round) {
        std::size_t length = random() % 200;
        int hostile_per_mille = static_cast<int>(random() % 60);  // some texts almost clean
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            if (static_cast<int>(random() % 1000) < hostile_per_mille)
                text += hostile[random() % hostile.size()];
            else
                text += clean[random() % clean.size()];
        }
        ASSERT_EQ(decode(text), reference_decode(text)) << "round " << round << ": " << text;
    }
}

TEST(Base64Decode, PieceByPieceEqualsOneShotWhereverTheTextIsSplit) {
    const std::string texts[] = {
        "AP9CEzferb7v",
        "VGhpcyBmaWxlIGlzIGluIGEgc3ViZGlyZWN0b3J5Lg==",
        "e\nA==AP9C",
        "A!P9*CE.zf~erb7v\r\n",
        "AP9C=Ezferb7v",
        "AP9CEzf",
        "A\x80P\xff" "9C\tEz fe\nrb7v=",
        "==AP9C",
        "+/+/+/\n+/+/+/+/+/=+/",
        std::string("AP9\0CEz\0ferb7v", 15),
    };
    for (const std::string &text : texts) {
        std::vector<unsigned char> whole = decode(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // Each piece gets its own output area, as a reused buffer would.
            base64_decode_state state = base64_decode_begin();
            std::vector<unsigned char> out(text.size() + 8);
            std::vector<unsigned char> first(text.size() + 8);
            std::size_t got = base64_decode_continue(state, text.data(), cut, first.data());
            EXPECT_LE(got, 3 * ((cut + 3) / 4)) << text << " cut at " << cut;
            out.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(got));
            std::vector<unsigned char> second(text.size() + 8);
            std::size_t more = base64_decode_continue(state, text.data() + cut, text.size() - cut,
                                                      second.data());
            EXPECT_LE(more, 3 * ((text.size() - cut + 3) / 4)) << text << " cut at " << cut;
            out.insert(out.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(more));
            EXPECT_EQ(state.count, got + more);
            EXPECT_EQ(out, whole) << text << " cut at " << cut;
        }
    }
}

TEST(Base64Decode, OneCharacterAtATimeEqualsOneShotOnRandomHostileText) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\n =*";
    std::mt19937 random(4242);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (std::size_t i = random() % 120; i > 0; --i) text += alphabet[random() % alphabet.size()];
        if (random() % 4 == 0) text.insert(random() % (text.size() + 1), "=");
        base64_decode_state state = base64_decode_begin();
        std::vector<unsigned char> out;
        for (char c : text) {
            unsigned char byte[3];
            std::size_t got = base64_decode_continue(state, &c, 1, byte);
            ASSERT_LE(got, 1u);
            out.insert(out.end(), byte, byte + got);
        }
        ASSERT_EQ(out, decode(text)) << "round " << round << ": " << text;
    }
}

TEST(QuotedName, EscapesQuotesAndBackslashes) {
    EXPECT_EQ(_quoted_("test1.txt"), "\"test1.txt\"");
    EXPECT_EQ(_quoted_("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(_quoted_(""), "\"\"");
}

class RecreateFile : public testing::Test {
protected:
    scratch_directory scratch;
    const std::string content = "This is a simple text file.\nIt has multiple lines.\nLine 3.";

    bool recreate(const fs::path &target, fs::perms permissions, std::string &output) {
        bool result = false;
        output = printed_by([&] {
            result = _recreate_file_(target, hash_of(content), permissions, data_of(content),
                                     content.size());
        });
        return result;
    }
};

TEST_F(RecreateFile, CreatesMissingFileAndParentsThenChangesNothing) {
    fs::path target = scratch / "recreated" / "tree" / "subdir" / "nested.txt";
    std::string output;
    EXPECT_TRUE(recreate(target, fs::perms::owner_read, output));
    EXPECT_EQ(output, "[quennate] \"nested.txt\": created\n");
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(permissions_of(target), fs::perms::owner_read);

    EXPECT_FALSE(recreate(target, fs::perms::owner_read, output));
    EXPECT_EQ(output, "");
}

TEST_F(RecreateFile, RepairsOnlyPermissionsWhenContentIsRight) {
    fs::path target = scratch / "test1.txt";
    write_file(target, content, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
    ino_t inode_before = inode_of(target);
    std::string output;
    EXPECT_TRUE(recreate(target, rw_owner, output));
    EXPECT_EQ(output, "[quennate] \"test1.txt\": updated (permissions changed)\n");
    EXPECT_EQ(permissions_of(target), rw_owner);
    EXPECT_EQ(inode_of(target), inode_before) << "the content was rewritten";
}

TEST_F(RecreateFile, RewritesChangedContentAndReportsOnlyTheHash) {
    struct {
        const char *what;
        std::string old_content;
        fs::perms old_permissions;
    } cases[] = {
        {"same size, right bits", std::string(content.size(), 'z'), rw_owner},
        {"other size, right bits", "Modified content", rw_owner},
        {"other size, wrong bits", "Modified content", fs::perms::owner_all},
        {"empty", "", rw_owner},
    };
    for (const auto &c : cases) {
        fs::path target = scratch / "test1.txt";
        write_file(target, c.old_content, c.old_permissions);
        std::string output;
        EXPECT_TRUE(recreate(target, rw_owner, output)) << c.what;
        EXPECT_EQ(output, "[quennate] \"test1.txt\": updated (hash changed)\n") << c.what;
        EXPECT_EQ(read_file(target), content) << c.what;
        EXPECT_EQ(permissions_of(target), rw_owner) << c.what;
    }
}

TEST_F(RecreateFile, KeepsSpecialBitsAndQuotesTheName) {
    fs::path target = scratch / "odd \"name\" \\ here";
    fs::perms bits = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit |
                     fs::perms::owner_all | fs::perms::group_read;
    std::string output;
    EXPECT_TRUE(recreate(target, bits, output));
    EXPECT_EQ(output, "[quennate] \"odd \\\"name\\\" \\\\ here\": created\n");
    EXPECT_EQ(permissions_of(target), bits);
    EXPECT_FALSE(recreate(target, bits, output));
}

TEST_F(RecreateFile, WritesThroughASymbolicLink) {
    fs::path real = scratch / "real.txt";
    fs::path link = scratch / "dir" / "link.txt";
    write_file(real, "old", rw_owner);
    fs::create_directories(link.parent_path());
    fs::create_symlink("../real.txt", link);
    std::string output;
    EXPECT_TRUE(recreate(link, rw_owner, output));
    EXPECT_EQ(output, "[quennate] \"link.txt\": updated (hash changed)\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), content);
}

TEST_F(RecreateFile, LeavesNoTemporaryFileBehind) {
    fs::path target = scratch / "a" / "file.bin";
    std::string output;
    recreate(target, rw_owner, output);
    write_file(target, "changed", rw_owner);
    recreate(target, rw_owner, output);
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(target.parent_path()))
        names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
}

TEST_F(RecreateFile, RestoresAReadOnlyTargetItOwns) {
    fs::path target = scratch / "nested.txt";
    write_file(target, "tampered", fs::perms::owner_read);
    std::string output;
    EXPECT_TRUE(recreate(target, fs::perms::owner_read, output));
    EXPECT_EQ(output, "[quennate] \"nested.txt\": updated (hash changed)\n");
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(permissions_of(target), fs::perms::owner_read);
}

TEST_F(RecreateFile, RaisesInsteadOfReportingAFailedWrite) {
    struct {
        const char *what;
        std::function<fs::path()> make_target;
    } cases[] = {
        {"target is a directory",
         [&] {
             fs::create_directories(scratch / "dir" / "test1.txt");
             return scratch / "dir" / "test1.txt";
         }},
        {"parent is a regular file",
         [&] {
             write_file(scratch / "plain", "x", rw_owner);
             return scratch / "plain" / "test1.txt";
         }},
        {"target is a FIFO",
         [&] {
             EXPECT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
             return scratch / "fifo";
         }},
    };
    for (const auto &c : cases) {
        fs::path target = c.make_target();
        std::string output = printed_by([&] {
            try {
                _recreate_file_(target, hash_of(content), rw_owner, data_of(content),
                                content.size());
                ADD_FAILURE() << c.what << ": no error raised";
            } catch (const fs::filesystem_error &error) {
                // The target, or the ancestor that stands in its way.
                std::string named = error.path1().string();
                EXPECT_FALSE(named.empty()) << c.what;
                EXPECT_EQ(target.string().compare(0, named.size(), named), 0)
                    << c.what << ": " << error.what();
            }
        });
        EXPECT_EQ(output, "") << c.what;
    }
}

TEST_F(RecreateFile, RaisesWhenTheDirectoryIsNotWritable) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere; the unprivileged run covers this";
    fs::path directory = scratch / "locked";
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
    std::string output = printed_by([&] {
        EXPECT_THROW(_recreate_file_(directory / "test1.txt", hash_of(content), rw_owner,
                                     data_of(content), content.size()),
                     fs::filesystem_error);
    });
    EXPECT_EQ(output, "");
    fs::permissions(directory, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(directory));
}

TEST(RecreateEntries, ProcessesEveryEntryAndCombinesResults) {
    scratch_directory scratch;
    const _entry_ entries[] = {
        {"small.txt", "eA==", 4, 3, 0xaf63f54c86021707ull, 0600},
        {"sub dir/test2.bin", "AP9CEzferb7v", 12, 9, 0x8b5c9bd868941442ull, 0700},
        {"empty", "", 0, 0, 0xcbf29ce484222325ull, 0644},
    };
    std::string dir = (scratch / "tree").string();
    bool result = false;
    std::string output = printed_by([&] { result = _recreate_entries_(dir, entries, 3); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output,
              "[quennate] \"small.txt\": created\n"
              "[quennate] \"test2.bin\": created\n"
              "[quennate] \"empty\": created\n");
    EXPECT_EQ(read_file(scratch / "tree" / "sub dir" / "test2.bin"),
              std::string("\x00\xFF\x42\x13\x37\xDE\xAD\xBE\xEF", 9));
    EXPECT_EQ(permissions_of(scratch / "tree" / "empty"), static_cast<fs::perms>(0644));

    fs::remove(scratch / "tree" / "small.txt");
    output = printed_by([&] { result = _recreate_entries_(dir, entries, 3); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"small.txt\": created\n");

    output = printed_by([&] { result = _recreate_entries_(dir, entries, 3); });
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "");
}

TEST(RecreateEntries, TextThatIsNotCleanStillDecidesByHash) {
    // A trailing line break defeats the size guess taken from the padding;
    // the file on disk is right, so nothing may be written or reported.
    scratch_directory scratch;
    const _entry_ entries[] = {{"small.txt", "eA==\n", 5, 3, 0xaf63f54c86021707ull, 0600}};
    write_file(scratch / "small.txt", "x", rw_owner);
    bool result = true;
    std::string output =
        printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "");
}


TEST(RecreateEntries, ALargeEntryIsWrittenWholeAcrossDecodingPieces) {
    scratch_directory scratch;
    std::string data = random_bytes(3 * 1024 * 1024 + 2, 7);
    std::string text = quennate::base64_encoded(data);
    const _entry_ entries[] = {{"big.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                hash_of(data), 0640}};
    bool result = false;
    std::string output =
        printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"big.bin\": created\n");
    EXPECT_TRUE(read_file(scratch / "big.bin") == data);
    EXPECT_EQ(permissions_of(scratch / "big.bin"), static_cast<fs::perms>(0640));
}

TEST(RecreateEntries, ALargeTextWithLineBreaksDecidesByTheTrueContent) {
    // Line breaks make the size guess wrong; the pieces are decoded and
    // written first, and only then is the decision taken again.
    scratch_directory scratch;
    std::string data = random_bytes(2 * 1024 * 1024 + 1, 8);
    std::string clean = quennate::base64_encoded(data);
    std::string text;
    for (std::size_t i = 0; i < clean.size(); i += 76) text += clean.substr(i, 76) + "\n";
    const _entry_ entries[] = {{"wrapped.bin", text.c_str(), text.size(), text.size() * 3 / 4,
                                hash_of(data), 0600}};

    write_file(scratch / "wrapped.bin", data, rw_owner);
    bool result = true;
    std::string output =
        printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "");

    write_file(scratch / "wrapped.bin", data, fs::perms::owner_all);
    output = printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"wrapped.bin\": updated (permissions changed)\n");
    EXPECT_EQ(permissions_of(scratch / "wrapped.bin"), rw_owner);

    write_file(scratch / "wrapped.bin", "other", rw_owner);
    output = printed_by([&] { result = _recreate_entries_(scratch.path.string(), entries, 1); });
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "[quennate] \"wrapped.bin\": updated (hash changed)\n");
    EXPECT_TRUE(read_file(scratch / "wrapped.bin") == data);

    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(scratch.path))
        names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"wrapped.bin"});
}
