// write_fixtures DIR: writes the acceptance test's fixture set into DIR, which
// it creates, so that the checked-in units can be made again from the same
// bytes without a whole acceptance run.
#include <exception>
#include <filesystem>
#include <iostream>

#include "driver.hpp"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: write_fixtures DIR\n";
        return 2;
    }
    const fs::path original = argv[1];
    try {
        // Stream errors go unchecked when the set is written, so it only
        // writes files that cannot have been there before.
        if (fs::exists(fs::symlink_status(original))) {
            std::cerr << "write_fixtures: already exists: " << original << "\n";
            return 1;
        }
        fs::create_directories(original / "subdir");
        write_fixture_set(original);
    } catch (const std::exception &error) {
        std::cerr << "write_fixtures: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
