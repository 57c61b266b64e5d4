// The acceptance driver quennate_test: runs the generator on a fixture set,
// builds restore_trial from the units, runs it and compares what it wrote.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// Runs a shell command line; output receives every byte of its standard
// output. True when it ended normally with exit code 0; when it cannot be
// started, false and output keeps what it held.
bool execute_command(const std::string &command, std::string &output);

// Existence, size, content and permission bits; prints a line per mismatch.
bool compare_files(const std::filesystem::path &a, const std::filesystem::path &b);
// Same relative paths of regular files, then every pair by compare_files.
bool compare_directories(const std::filesystem::path &a, const std::filesystem::path &b);

// One file of the fixture set.
struct fixture_file {
    std::string_view path;  // below original, "/" between components
    std::string_view bytes;
    std::filesystem::perms permissions;
};
// The five fixture files, in the order write_fixture_set writes them.
std::span<const fixture_file> fixture_files();
// Writes the fixture files, with their exact bytes and permission bits, below
// original (whose subdir must exist); filesystem errors are thrown.
void write_fixture_set(const std::filesystem::path &original);

// Replaces path's content with bytes, creating the file when missing; its
// permission bits stay, stream errors go unchecked.
void overwrite_file(const std::filesystem::path &path, std::string_view bytes);

// The whole ten-step run; returns the exit status.
int run_acceptance_test();
