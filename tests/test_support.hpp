// Helpers shared by the tests: scratch directories, files with exact bytes
// and permission bits, running commands, and where the built programs are.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it,
// read-only parts included, when the object goes.
struct scratch_directory {
    fs::path path;
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;
    fs::path operator/(const fs::path &relative) const { return path / relative; }
};

void remove_tree(const fs::path &root);  // makes read-only parts writable first

void write_file(const fs::path &path, std::string_view bytes, fs::perms permissions);
std::string read_file(const fs::path &path);
fs::perms permissions_of(const fs::path &path);

struct command_result {
    int status = -1;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
};
// Runs a shell command line with standard output and error captured.
command_result run_shell(const std::string &command);
std::string shell_quoted(const std::string &text);

// Whether path is on ext2/3/4, XFS, Btrfs or tmpfs: where the runtime asks
// nothing at close and reads bits back only where set-ID bits may drop.
bool is_plain_local_filesystem(const fs::path &path);

// The programs this build made.
fs::path quennate_program();
fs::path restore_trial_program();
fs::path quennate_test_program();
fs::path project_source_dir();

// Generates a unit with output/quennate; fails the test on a non-zero exit.
command_result generate_unit(const fs::path &input, const fs::path &outdir,
                             const std::string &extra_options = "");
// The sources of the unit of stem in unit_dir: _S.cpp, and a raw unit's
// data source _S.data.cpp when there is one.
std::vector<fs::path> unit_sources(const fs::path &unit_dir, const std::string &stem);
// Compiles sources into an executable; include_dir goes on the include path.
command_result compile_program(const std::vector<fs::path> &sources, const fs::path &include_dir,
                               const fs::path &executable,
                               const std::string &compiler_and_flags = "g++ -std=c++23 -O0");

// Every regular file below root, relative path (generic form) to bytes and bits.
struct file_image {
    std::string bytes;
    fs::perms permissions;
    bool operator==(const file_image &other) const {
        return bytes == other.bytes && permissions == other.permissions;
    }
};
std::vector<std::pair<std::string, file_image>> tree_image(const fs::path &root);

// The driver's fixture set: original and its subdir created, then the files
// written; as tree_image shows a tree holding it; one file's bytes by its path
// below original (std::out_of_range when there is none).
void write_fixture_tree(const fs::path &original);
std::vector<std::pair<std::string, file_image>> fixture_image();
std::string fixture_bytes(std::string_view path);

// count pseudo-random bytes, the same for the same seed. Inline, so that
// bench/kernels.cpp uses it without linking the test library.
inline std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char &c : bytes) c = static_cast<char>(random());
    return bytes;
}
// The lines of text without their line breaks; a last line needs no break.
std::vector<std::string> lines_of(const std::string &text);
// text between double quotes, a backslash before each '"' and '\' in it.
std::string quoted_form(std::string_view text);

}  // namespace test_support
