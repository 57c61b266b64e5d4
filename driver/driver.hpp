// The acceptance driver quennate_test: runs the generator on a fixture set,
// builds restore_trial from the units, runs it and compares what it wrote.
#pragma once

#include <filesystem>
#include <string>

// Runs a shell command line; output receives its standard output. True when
// it ended normally with exit code 0.
bool execute_command(const std::string &command, std::string &output);

// Existence, size, content and permission bits; prints a line per mismatch.
bool compare_files(const std::filesystem::path &a, const std::filesystem::path &b);
// Same relative paths of regular files, then every pair by compare_files.
bool compare_directories(const std::filesystem::path &a, const std::filesystem::path &b);

// Writes the five fixture files, with their exact bytes and permission bits,
// below original (whose subdir must exist).
void write_fixture_set(const std::filesystem::path &original);

// The whole ten-step run; returns the exit status.
int run_acceptance_test();
