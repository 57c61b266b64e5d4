// The raw form's pieces: the assembler's string escapes, the data file's
// layout, its SHA-256, and the table the data source holds, compiled and
// checked row by row against the bytes the assembler brought in.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../runtime/fnv1a.hpp"
#include "generator.hpp"
#include "test_support.hpp"

using namespace quennate;
using test_support::command_result;
using test_support::read_file;
using test_support::scratch_directory;
using test_support::shell_quoted;
using test_support::write_file;

namespace {

// Checks the raw form from its smallest pieces up to a compiled program. Most tests build an
// inventory by hand or leave it empty; where bytes matter, stored_text lays the entries out in
// memory and fills the rows, which then go with a SHA-256 and a digest into the data source's
// text. Rows and entries are paired by index alone, so both must come from the same inventory in
// the same order. One test compiles that text and runs it; the others compare strings, rows and
// digests directly.
constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

// Gives back what the data file would hold, padding included, by appending each piece the sink
// receives. The caller's rows are replaced, not added to. The null progress callback is allowed
// because write_stored_bytes tests it before each call.
std::string stored_text(const inventory &items, std::vector<stored_row> &rows) {
    std::string text;
    rows = write_stored_bytes(items, [&](std::string_view piece) { text.append(piece); }, nullptr);
    return text;
}

}  // namespace

// The escaping goes byte by byte: a quote or backslash gets a backslash before it, 0x20 to 0x7e
// stand as they are, and the rest become octal, so the two bytes of an accented letter give two
// escapes. The case with a nul passes its length, 8, since the string would otherwise end after
// three characters.
TEST(AssemblerString, EscapesWhatWouldEndOrChangeTheString) {
    struct {
        std::string bytes;
        std::string escaped;
    } cases[] = {
        {"/plain/path_1.bin", "/plain/path_1.bin"},
        {"a \"quoted\" name", "a \\\"quoted\\\" name"},
        {"back\\slash", "back\\\\slash"},
        {"line\nbreak\ttab\rreturn", "line\\012break\\011tab\\015return"},
        {std::string("nul\0here", 8), "nul\\000here"},
        {"\x01" "1", "\\0011"},  // three digits: a digit after the escape stays a digit
        {"caf\xc3\xa9 \xff\x7f", "caf\\303\\251 \\377\\177"},
        {"?*/ #:$", "?*/ #:$"},
    };
    for (const auto &c : cases) EXPECT_EQ(assembler_string(c.bytes), c.escaped) << c.escaped;
}

// The standard's own examples, lengths on each side of the padding's block
// boundaries, and a million bytes given in uneven pieces.
TEST(Sha256, GivesTheKnownDigests) {
    // The bytes run 3, 10, 17 and so on. As 7 and 256 share no factor, no value comes back within
    // 256 bytes, so a byte lost, repeated or moved inside a block changes the input that is
    // hashed.
    auto pattern = [](std::size_t length) {
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>((i * 7 + 3) % 256);
        return bytes;
    };
    // SHA-256 appends one marker byte and an eight-byte length. 55 bytes make 64 with them and fit
    // one block, while 56 spill into a second; 119 make 128, exactly two blocks, and 120 need a
    // third. 63 and 64 lie on either side of a full block of data.
    struct {
        std::string bytes;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {pattern(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {pattern(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {pattern(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {pattern(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {pattern(119), "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {pattern(120), "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.size());
        sha256 whole;
        whole.add(c.bytes);
        EXPECT_EQ(whole.hex(), c.digest);
        sha256 pieces;
        // The piece sizes run 1, 4, 13, 40, 24, 73 and on, between 1 and 97, so pieces end at
        // changing places within the 64-byte blocks and some span more than one. The added 1 keeps
        // a piece from being empty, which would stop the loop from advancing. substr shortens the
        // last piece to what is left.
        for (std::size_t at = 0, piece = 1; at < c.bytes.size(); at += piece, piece = piece * 3 % 97 + 1)
            pieces.add(std::string_view(c.bytes).substr(at, piece));
        EXPECT_EQ(pieces.hex(), c.digest);
    }
    // Reading the digest must leave the running state without the final padding: after "ab" is
    // read, adding "c" has to give the same digest as "abc" in the table above.
    sha256 going_on;
    going_on.add("ab");
    EXPECT_EQ(going_on.hex(), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    going_on.add("c");
    EXPECT_EQ(going_on.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        << "reading the digest changed what comes after";
}

// Builds the expected data file beside the real one: each file's bytes, then zeros up to the next
// multiple of 16. The sizes cover no padding (0 and 16), the least (15 needs 1) and the most (1
// and 17 need 15). The entries start at 0, 0, 16 for the directory, 16, 32, 48 and 80.
TEST(StoredBytes, EachEntryStartsAtAMultipleOfTheAlignment) {
    scratch_directory scratch;
    struct {
        const char *name;
        std::string bytes;
        fs::perms permissions;
    } files[] = {
        {"zero", "", rw_owner},
        {"one", "1", fs::perms::owner_all | fs::perms::set_uid},
        {"fifteen", std::string(15, 'f'), rw_owner},
        {"sixteen", std::string(16, 's'), rw_owner},
        {"seventeen", test_support::random_bytes(17, 2), fs::perms::owner_read},
        {"big", test_support::random_bytes((3u << 20) + 1, 3), rw_owner},
    };
    inventory items;
    std::string expected;
    for (const auto &file : files) {
        // On disk each file is readable and writable by its owner; the permissions under test go
        // only into the inventory entry. The row's mode must therefore come from the entry, as
        // with "one", whose set-uid bit gives 0104700.
        write_file(scratch / file.name, file.bytes, rw_owner);
        items.entries.push_back({file.name, scratch / file.name, file.bytes.size(), file.permissions});
        // The directory goes in the middle on purpose: the rows after it must start where they
        // would without it, as a directory stores no bytes.
        if (std::string(file.name) == "one") items.entries.push_back({"a dir", scratch.path, 0, fs::perms::none, true});
    }
    std::vector<stored_row> rows;
    std::string stored = stored_text(items, rows);
    ASSERT_EQ(rows.size(), items.entries.size());
    // Counts files only, as the inventory has one entry more than the table: from the directory
    // on, the two indexes differ, and row 3 is files[2].
    std::size_t file = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(items.entries[i].relative_path);
        EXPECT_EQ(rows[i].at % raw_alignment, 0u);
        // expected holds everything before this entry, so its length is the offset the entry must
        // have. That is true of the directory too, and an empty file shares its offset with the
        // entry after it.
        EXPECT_EQ(rows[i].at, expected.size());
        if (items.entries[i].directory) {
            EXPECT_EQ(rows[i].size, 0u);
            EXPECT_EQ(rows[i].mode, 0040000u);
            continue;
        }
        const std::string &bytes = files[file].bytes;
        EXPECT_EQ(rows[i].size, bytes.size());
        EXPECT_EQ(rows[i].hash, quennate_runtime::fnv1a_64(bytes.data(), bytes.size()));
        EXPECT_EQ(rows[i].mode, 0100000u | static_cast<unsigned>(files[file].permissions));
        expected += bytes;
        // The negation wraps in unsigned arithmetic, and the remainder is then the distance to the
        // next multiple: a length of 1 gives 15, 31 gives 1, and a length already a multiple gives
        // 0, so no full block of zeros is added.
        expected.append(-expected.size() % raw_alignment, '\0');
        ++file;
    }
    // Compared inside EXPECT_TRUE so that a failure prints two lengths and not both strings, which
    // are over three million bytes each.
    EXPECT_TRUE(stored == expected) << stored.size() << " bytes, expected " << expected.size();
}

// The data source is compiled on its own terms (it includes nothing) into a
// program that checks every column against what was stored, through the
// bytes the assembler read from the data file.
TEST(DataSource, ColumnsAndStoredBlockCompileWithEveryRowRight) {
    scratch_directory scratch;
    // The last name holds a quote, a question mark, a newline and a backslash, each of which has
    // to survive being written as a C++ literal in the path column.
    struct {
        std::string name;
        std::string bytes;
        fs::perms permissions;
    } files[] = {
        {"empty", "", rw_owner},
        {"one", "x", fs::perms::owner_all | fs::perms::group_read},
        {"sub/bin\"ary?\nline\\", test_support::random_bytes(20001, 5), fs::perms::owner_read},
    };
    inventory items;
    std::string checks;
    for (std::size_t i = 0; i < std::size(files); ++i) {
        // The input lies under a plain name of its own, so the odd path is never created on disk
        // and the directory "sub" need not exist.
        fs::path source = scratch / ("input" + std::to_string(i));
        write_file(source, files[i].bytes, rw_owner);
        items.entries.push_back({files[i].name, source, files[i].bytes.size(), files[i].permissions});
        // Writes one call per file into the checking program. The length is passed beside the
        // literal because random bytes may hold a nul, which would otherwise end the string early.
        // The mode is the regular file bit with the entry's permissions, so owner_read alone
        // becomes 0100400.
        checks += "    check_row(" + std::to_string(i) + ", " + cpp_string_literal(files[i].name) +
                  ", std::string(" + cpp_string_literal(files[i].bytes) + ", " +
                  std::to_string(files[i].bytes.size()) + "u), 0100000u | " +
                  std::to_string(static_cast<unsigned>(files[i].permissions)) + "u);\n";
    }
    // Has to stay the last entry: the generated main takes the number of files, 3, as the
    // directory's row and expects a count of 4.
    items.entries.push_back({"sub/empty dir", scratch / "sub", 0, fs::perms::none, true});
    std::vector<stored_row> rows;
    const std::string stored = stored_text(items, rows);
    // The assembler reads this file during the compile, so it must be written before then, under
    // the path given in data_path and with exactly the stored bytes; a different length fails the
    // size check in the data source.
    write_file(scratch / "_records.bin", stored, rw_owner);
    stored_data data;
    sha256 whole;
    // Same order as in write_raw_unit: the SHA-256 of the stored bytes comes first, because the
    // unit's digest takes it in, and the digest then names the block's symbol.
    whole.add(stored);
    data.sha256 = whole.hex();
    data.digest = raw_unit_digest(items, rows, data.sha256);
    data.data_path = (scratch / "_records.bin").string();
    std::string data_source;
    write_data_source_text(items, rows, "records", "unit_0123456789abcdef", data,
                           [&](std::string_view piece) { data_source.append(piece); });
    write_file(scratch / "_records.data.cpp", data_source, rw_owner);
    // Including the data source brings its columns into the same translation unit, where they can
    // be read directly. A path_at value holds the index of a path literal above its low 16 bits
    // and the offset within that literal in them: 0x10005 means paths[1] + 5.
    std::string program =
        "#include \"_records.data.cpp\"\n#include <cstdio>\n#include <cstring>\n#include <string>\n"
        "using namespace recreate_records::stored;\nstatic int failures = 0;\n"
        "static void check_row(std::size_t i, const char *path, const std::string &bytes, unsigned bits) {\n"
        "    bool right = std::strcmp(paths[path_at[i] >> 16] + (path_at[i] & 0xffff), path) == 0 && size[i] == bytes.size() &&\n"
        "        at[i] % 16 == 0 && std::memcmp(bytes_at(i), bytes.data(), bytes.size()) == 0 &&\n"
        "        hash[i] == fnv(bytes) && mode[i] == bits;\n"
        "    if (!right) { std::printf(\"wrong row %s\\n\", path); ++failures; }\n}\n";
    // These helpers must stand before check_row, which calls them. bytes_at is a function of its
    // own because check_row's parameter is also called bytes and hides the stored block there. The
    // hash is worked out afresh, xor first and then multiply as FNV-1a has it, so the column is
    // not checked against the runtime's own code.
    program.insert(program.find("static void check_row"),
                   "static const unsigned char *bytes_at(std::size_t i) { return bytes + at[i]; }\n"
                   "static unsigned long long fnv(const std::string &b) {\n"
                   "    unsigned long long h = 0xcbf29ce484222325ull;\n"
                   "    for (unsigned char c : b) { h ^= c; h *= 0x100000001b3ull; }\n"
                   "    return h;\n}\n");
    // The number of failures becomes the exit status, so 0 means that each row, the directory and
    // the block's alignment were right. Each failure also prints a line, which the test shows.
    program += "int main() {\n" + checks +
               "    const std::size_t d = " + std::to_string(std::size(files)) + ";\n"
               "    if (count != d + 1 || std::strcmp(paths[path_at[d] >> 16] + (path_at[d] & 0xffff), \"sub/empty dir\") != 0 ||\n"
               "        size[d] || mode[d] != 040000u) { std::puts(\"wrong directory\"); ++failures; }\n"
               "    if (reinterpret_cast<unsigned long long>(bytes) % 16 != 0) {\n"
               "        std::puts(\"block not aligned\"); ++failures; }\n"
               "    return failures;\n}\n";
    write_file(scratch / "records.cpp", program, rw_owner);
    // Both compilers are needed because the size check differs: the .error branch is left out
    // under clang, while the .org lines are assembled by both. With -Werror, a warning in the
    // generated text fails the test as well.
    for (const char *compiler : {"g++ -std=c++17", "clang++ -std=c++17"}) {
        SCOPED_TRACE(compiler);
        command_result compiled = test_support::compile_program(
            {scratch / "records.cpp"}, scratch.path, scratch / "records",
            std::string(compiler) + " -Wall -Wextra -Wpedantic -Werror");
        // Has to end the test on failure: both compilers write the same output file, so going on
        // after a failed second compile could run the first one's program and pass.
        ASSERT_EQ(compiled.status, 0) << compiled.err;
        command_result checked = test_support::run_shell(shell_quoted((scratch / "records").string()));
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_EQ(checked.out, "");
    }
    // 20032 is the padded total: nothing for the empty file, 16 for the single byte, and 20001
    // rounded up to 20016. The directory adds nothing.
    EXPECT_NE(data_source.find("// _records.bin (20032 bytes, SHA-256 " + data.sha256 + ")"), std::string::npos);
}

// The unit's digest names its symbols: it moves with any byte, path, bit or
// place of an entry, and with the data file's SHA-256, but not with where
// the data file lies.
TEST(DataSource, DigestMovesWithEveryPartOfTheTable) {
    scratch_directory scratch;
    write_file(scratch / "a", "alpha", rw_owner);
    write_file(scratch / "b", "beta", rw_owner);
    inventory items;
    items.entries.push_back({"a", scratch / "a", 5, rw_owner});
    items.entries.push_back({"b", scratch / "b", 4, rw_owner});
    std::vector<stored_row> rows;
    // Called for the rows alone; the text is dropped. "a" is stored at 0 and "b" at 16, after five
    // bytes and eleven zeros.
    stored_text(items, rows);
    // raw_unit_digest takes the SHA-256 in as plain text, so a made-up one will do, and holding it
    // fixed below shows that each table field counts by itself.
    const std::string sha = std::string(64, '1');
    const std::string digest = raw_unit_digest(items, rows, sha);
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(raw_unit_digest(items, rows, sha), digest);
    EXPECT_NE(raw_unit_digest(items, rows, std::string(64, '2')), digest) << "the data file's SHA-256";
    // Each change touches one field and leaves the rest as they were, even where real data could
    // not: the size goes from 4 to 5 under the old hash, and the place from 16 to 32 with nothing
    // moved. A field left out of the digest would show here as an equal result.
    struct {
        const char *what;
        std::function<void(inventory &, std::vector<stored_row> &)> change;
    } changes[] = {
        {"a path", [](inventory &i, std::vector<stored_row> &) { i.entries[1].relative_path = "c"; }},
        {"a path's end", [](inventory &i, std::vector<stored_row> &) { i.entries[0].relative_path = "ab"; }},
        {"a size", [](inventory &, std::vector<stored_row> &r) { r[1].size = 5; }},
        {"a hash", [](inventory &, std::vector<stored_row> &r) { r[1].hash ^= 1; }},
        {"a mode", [](inventory &, std::vector<stored_row> &r) { r[0].mode ^= 0100; }},
        {"a place", [](inventory &, std::vector<stored_row> &r) { r[1].at = 32; }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        // Each change works on fresh copies, so that it is compared with the unchanged table and
        // not with the one before it.
        inventory changed_items = items;
        std::vector<stored_row> changed_rows = rows;
        c.change(changed_items, changed_rows);
        EXPECT_NE(raw_unit_digest(changed_items, changed_rows, sha), digest);
    }
}

// Both forms make one header from one template, and their sources end in
// the same functions: a thin call each into the runtime with the unit's
// table. A unit made with --shared-runtime carries the runtime's
// declarations alone, in the shared runtime's namespace. Both include the
// header without its error type and <filesystem>; the API's types are those
// of the one namespace the runtime's text also names.
TEST(UnitText, BothFormsShareTheHeaderAndTheFunctions) {
    inventory none;
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared runtime" : "own runtime");
        unit_form form;
        form.shared_runtime = shared;
        // The arguments must agree with what the sources below are made from: the same stem and
        // namespace, not a single file, and archive 0. Otherwise the text searched for would not
        // be the text they contain.
        std::string functions = functions_text("some", false, "unit_0123456789abcdef", 0);
        std::string raw = raw_source_text("some", false, form, "unit_0123456789abcdef");
        std::string base64;
        write_source_text(none, "some", form, "unit_0123456789abcdef",
                          [&](std::string_view piece) { base64.append(piece); }, nullptr);
        for (const std::string *source : {&raw, &base64}) {
            // Only the end of the unit's own warning settings follows them.
            const std::string tail = "\n#pragma GCC diagnostic pop\n";
            // The last place the functions occur must be exactly their own length and the tail's
            // from the end, which leaves no room for other text between or after them.
            EXPECT_EQ(source->size() - source->rfind(functions), functions.size() + tail.size()) << "the functions end it";
            EXPECT_EQ(source->substr(source->size() - tail.size()), tail);
            EXPECT_NE(source->find("#define QUENNATE_UNIT_SOURCE\n#include \"_some.hpp\"\n#undef QUENNATE_UNIT_SOURCE\n"),
                      std::string::npos);
            // Comparing "not found" with shared checks both ways at once: the include must be
            // missing with the shared runtime and present with the unit's own.
            EXPECT_EQ(source->find("#include <filesystem>") == std::string::npos, shared);
            // Its own runtime's error type is named as the header's types are.
            EXPECT_EQ(source->find("namespace quennate_api {\ninline namespace " + runtime_namespace() + " {") ==
                          std::string::npos,
                      shared);
            EXPECT_EQ(source->find("bool recreate(const std::string &dir, const stored_table &table) {") ==
                          std::string::npos,
                      shared);
            // The closing semicolon tells this declaration from the definition above, which ends
            // in a brace. Both kinds of unit need the declaration, but only one with its own
            // runtime has the definition.
            EXPECT_NE(source->find("bool recreate(const std::string &dir, const stored_table &table);"),
                      std::string::npos);
            // Pasted once each, the parts keep no include guard, a macro
            // nothing would use (-Wunused-macros).
            for (const char *guard : {"#ifndef QUENNATE_RUNTIME_", "#define QUENNATE_RUNTIME_RESTORE_HPP"})
                EXPECT_EQ(source->find(guard), std::string::npos) << guard;
            // Here the test is for "found", the reverse of those above: the versioned namespace
            // around the runtime belongs to units that use the shared one.
            EXPECT_EQ(source->find("namespace quennate_runtime {\ninline namespace " + runtime_namespace()) !=
                          std::string::npos,
                      shared);
        }
        // Strings without a closing parenthesis are calls that take further arguments after the
        // table.
        for (std::string call : {"quennate_runtime::recreate(dir, table())", "quennate_runtime::verify(dir, table())",
                                 "quennate_runtime::walk_changes(dir, table()", "quennate_runtime::list_files(table())",
                                 "quennate_runtime::read(table()", "quennate_runtime::find(table()"})
            EXPECT_NE(functions.find(call), std::string::npos) << call;
    }
    std::string header = header_text("some", false, "unit_0123456789abcdef");
    EXPECT_NE(header.find("inline namespace unit_0123456789abcdef {"), std::string::npos);
    EXPECT_NE(header.find("namespace quennate_api {\ninline namespace " + runtime_namespace() + " {"),
              std::string::npos);
    EXPECT_NE(header.find("using change = quennate_api::" + runtime_namespace() + "::change;"), std::string::npos);
    // "#endif" and its newline are 7 characters, so the guard's end must be the last line of the
    // header.
    EXPECT_EQ(header.rfind("#endif"), header.size() - 7);
    EXPECT_EQ(header.find("inline bool"), std::string::npos) << "the header defines nothing";
}

// Every source the generator writes asks for 64-bit file offsets before any
// header can read the setting, so that on 32-bit systems a file past 2 GiB
// where an entry goes, or as an extra, is looked at like any other.
TEST(UnitText, EverySourceAsksForLargeFileOffsetsBeforeAnyInclude) {
    inventory none;
    std::vector<std::pair<std::string, std::string>> sources;
    for (bool shared : {false, true}) {
        unit_form form;
        form.shared_runtime = shared;
        std::string base64;
        write_source_text(none, "some", form, "unit_0123456789abcdef",
                          [&](std::string_view piece) { base64.append(piece); }, nullptr);
        sources.push_back({shared ? "base64, shared runtime" : "base64", base64});
        sources.push_back({shared ? "raw, shared runtime" : "raw",
                           raw_source_text("some", false, form, "unit_0123456789abcdef")});
    }
    sources.push_back({"shared runtime", shared_runtime_source()});
    for (const auto &[what, text] : sources) {
        SCOPED_TRACE(what);
        // Searched for as one block, because the #ifndef matters too: it lets a value set on the
        // compiler's command line stand. The ASSERT comes first, as a missing block has no
        // position to compare.
        std::size_t defined = text.find("#ifndef _FILE_OFFSET_BITS\n#define _FILE_OFFSET_BITS 64\n#endif\n");
        ASSERT_NE(defined, std::string::npos);
        EXPECT_LT(defined, text.find("#include"));
    }
    // The data source reads no header the setting could reach (and strict
    // warnings call a macro it defines for nothing unused).
    std::string data_source;
    // The path need not exist: write_data_source_text only puts it into the text, and the file
    // would first be opened by the assembler. The empty rows match the empty inventory, which
    // gives a stored size of 0.
    const stored_data data{std::string(64, '0'), "0123456789abcdef", "/nonexistent/_some.bin"};
    write_data_source_text(none, {}, "some", "unit_0123456789abcdef", data,
                           [&](std::string_view piece) { data_source.append(piece); });
    EXPECT_EQ(data_source.find("#include"), std::string::npos);
    EXPECT_EQ(data_source.find("#define"), std::string::npos);
}
