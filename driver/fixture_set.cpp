#include <fstream>
#include <string>

#include "driver.hpp"

namespace fs = std::filesystem;

namespace {

void write_fixture(const fs::path &path, const std::string &content, fs::perms permissions) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    fs::permissions(path, permissions, fs::perm_options::replace);
}

}  // namespace

void write_fixture_set(const fs::path &original) {
    using fs::perms;
    write_fixture(original / "test1.txt",
                  "This is a simple text file.\nIt has multiple lines.\nLine 3.",
                  perms::owner_read | perms::owner_write);
    write_fixture(original / "test2.bin",
                  std::string("\x00\xFF\x42\x13\x37\xDE\xAD\xBE\xEF", 9), perms::owner_all);
    write_fixture(original / "test3.sh", "#!/bin/bash\necho 'Hello from test script'\nexit 0",
                  perms::owner_all | perms::group_read | perms::group_exec);
    write_fixture(original / "subdir" / "nested.txt", "This file is in a subdirectory.",
                  perms::owner_read);
    write_fixture(original / "small.txt", "x", perms::owner_read | perms::owner_write);
}
