#include <array>
#include <fstream>

#include "driver.hpp"

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

using fs::perms;

// None of the texts ends with a newline; test2.bin begins with a zero byte.
constexpr std::array<fixture_file, 5> files = {{
    {"test1.txt", "This is a simple text file.\nIt has multiple lines.\nLine 3."sv,
     perms::owner_read | perms::owner_write},
    {"test2.bin", "\x00\xFF\x42\x13\x37\xDE\xAD\xBE\xEF"sv, perms::owner_all},
    {"test3.sh", "#!/bin/bash\necho 'Hello from test script'\nexit 0"sv,
     perms::owner_all | perms::group_read | perms::group_exec},
    {"subdir/nested.txt", "This file is in a subdirectory."sv, perms::owner_read},
    {"small.txt", "x"sv, perms::owner_read | perms::owner_write},
}};

}  // namespace

std::span<const fixture_file> fixture_files() { return files; }

void write_fixture_set(const fs::path &original) {
    for (const fixture_file &file : files) {
        const fs::path path = original / file.path;
        overwrite_file(path, file.bytes);
        fs::permissions(path, file.permissions, fs::perm_options::replace);
    }
}

// The stream is closed before anyone sets the file's bits or reads it.
void overwrite_file(const fs::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
