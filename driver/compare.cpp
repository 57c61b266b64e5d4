#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "driver.hpp"

namespace fs = std::filesystem;

namespace {

// Double quotes around the path, a backslash before any '"' or '\' inside.
std::string quoted(const fs::path &path) {
    std::string text = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

unsigned decimal_bits(fs::perms permissions) { return static_cast<unsigned>(permissions); }

// A file that cannot be opened reads as empty.
std::string read_whole_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Relative paths of the regular files below root, symbolic links to files
// included, sorted component by component (fs::path ordering). A link counts
// under its own name: only its directory is resolved, so a link to a file
// elsewhere lines up with the regular file a recreation writes in its place.
std::vector<fs::path> regular_files_below(const fs::path &root) {
    const fs::path canonical_root = fs::canonical(root);
    std::vector<fs::path> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const fs::path resolved = fs::canonical(entry.path().parent_path()) / entry.path().filename();
        files.push_back(resolved.lexically_relative(canonical_root));
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

bool compare_files(const fs::path &a, const fs::path &b) {
    if (!fs::exists(a) || !fs::exists(b)) {
        std::cout << "File existence mismatch: " << quoted(a) << " vs " << quoted(b) << std::endl;
        return false;
    }
    const auto size_a = fs::file_size(a), size_b = fs::file_size(b);
    if (size_a != size_b) {
        std::cout << "File size mismatch: " << quoted(a) << " (" << size_a << ") vs " << quoted(b)
                  << " (" << size_b << ")" << std::endl;
        return false;
    }
    if (read_whole_file(a) != read_whole_file(b)) {
        std::cout << "File content mismatch: " << quoted(a) << " vs " << quoted(b) << std::endl;
        return false;
    }
    const fs::perms bits_a = fs::status(a).permissions(), bits_b = fs::status(b).permissions();
    if (bits_a != bits_b) {
        std::cout << "File permissions mismatch: " << quoted(a) << " (" << decimal_bits(bits_a)
                  << ") vs " << quoted(b) << " (" << decimal_bits(bits_b) << ")" << std::endl;
        return false;
    }
    return true;
}

bool compare_directories(const fs::path &a, const fs::path &b) {
    const std::vector<fs::path> files_a = regular_files_below(a);
    const std::vector<fs::path> files_b = regular_files_below(b);
    if (files_a != files_b) {
        std::cout << "Directory structure mismatch!" << std::endl;
        return false;
    }
    bool result = true;
    // Every pair is compared, so that each mismatch prints its own line.
    for (const fs::path &relative : files_a) {
        if (!compare_files(a / relative, b / relative)) result = false;
    }
    return result;
}
