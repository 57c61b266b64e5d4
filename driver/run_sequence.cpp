/*
 * Plays the acceptance run from start to finish: it clears a workspace, writes the fixtures, has
 * the generator make one unit from a file and one from a directory, compiles both into
 * restore_trial, and compares what that program writes with the fixtures. It then runs the program
 * twice more, once on unchanged output and once after damaging a file. The steps build on each
 * other through files in the workspace, so their order matters. A step that cannot run ends the
 * sequence with status 1.
 */
#include <iomanip>
#include <iostream>
#include <string_view>

#include "driver.hpp"
#include "restore_trial_text.hpp"

namespace fs = std::filesystem;

namespace {

// Everything lives below the working directory, which is one level below the
// project root, so that the generator and the build script are found there.
const fs::path workspace = "quennate_test_data";
const fs::path original = workspace / "original";
// Used from the working directory here, while the compile command names the same place as
// generated/ after changing into the workspace.
const fs::path generated = workspace / "generated";
const fs::path recreated = workspace / "recreated";
// Relative to the working directory, so the generator is started from there and not through
// in_workspace, where ".." would be one level too low.
const fs::path generator = "../output/quennate";

constexpr int failure_status = 1;

// std::endl flushes, so a step's heading appears before anything its commands write to standard
// error.
void say(std::string_view line) { std::cout << line << std::endl; }
void complain(std::string_view line) { std::cerr << line << std::endl; }

// Reports a comparison and nothing more: the run goes on either way, and the exit status does not
// depend on it.
void check_line(bool passed, std::string_view pass_text, std::string_view fail_text) {
    std::cout << (passed ? "\u2713 " : "\u2717 ") << (passed ? pass_text : fail_text) << std::endl;
}

// Only the path's plain text: the shell sees it as written.
std::string in_workspace(const std::string &command) {
    // The cd happens in the command's own shell, so the driver's working directory and its
    // relative paths stay valid. If the cd fails, "&&" keeps the command from running.
    return "cd " + workspace.string() + " && " + command;
}

// Starting empty matters: unit files left from an earlier run would satisfy unit_files_exist, and
// old recreated files could hide a failed recreation. Creating original/subdir also creates the
// workspace, which the two single-level calls after it need.
void prepare_workspace() {
    if (fs::exists(workspace)) fs::remove_all(workspace);
    fs::create_directories(original / "subdir");
    fs::create_directory(generated);
    fs::create_directory(recreated);
}

// An existing generator is used as it is; the build runs only when there is none, and output is
// touched only then.
bool generator_is_ready(std::string &output) {
    return fs::exists(generator) || execute_command("cd .. && ./build.sh", output);
}

bool generate_unit(const fs::path &input, std::string &output) {
    return execute_command(generator.string() + " -s " + input.string() + " " + generated.string(),
                           output);
}

// A unit's file name as the generator promises it: "_" + stem + extension.
std::string unit_file(const std::string &stem, const char *extension) {
    return "_" + stem + extension;
}

bool unit_files_exist(const std::string &stem) {
    return fs::exists(generated / unit_file(stem, ".cpp")) &&
           fs::exists(generated / unit_file(stem, ".hpp"));
}

// Runs the generator on input and checks that it left the unit's two files;
// on failure says which of the two went wrong.
bool generated_unit(const fs::path &input, const std::string &stem, std::string &output,
                    std::string_view failed, std::string_view missing) {
    if (!generate_unit(input, output)) {
        complain(failed);
        return false;
    }
    if (!unit_files_exist(stem)) {
        complain(missing);
        return false;
    }
    say("Generated: " + unit_file(stem, ".cpp") + " and " + unit_file(stem, ".hpp"));
    return true;
}

// The unit names are written out here, so they must agree with the stems "test1" and "original"
// that run_acceptance_test passes to generated_unit.
bool compile_restore_trial(std::string &output) {
    return execute_command(in_workspace("g++ -std=c++23 -static -I. restore_trial.cpp "
                                        "generated/_test1.cpp generated/_original.cpp"
                                        " -o restore_trial"),
                           output);
}

// Echoes what restore_trial printed; it ends with a newline already, so an
// empty line follows.
bool run_restore_trial(std::string &output) {
    if (!execute_command(in_workspace("./restore_trial"), output)) return false;
    std::cout << output << std::endl;
    return true;
}

// Any mismatch line from compare_files is printed before the verdict, since check_line receives
// the finished result.
bool single_file_matches() { return compare_files(original / "test1.txt", recreated / "test1.txt"); }

}  // namespace

int run_acceptance_test() {
    say("=== Quennate Test Program ===");
    prepare_workspace();

    say("\n1. Creating test files...");
    // Needs original/subdir from prepare_workspace, because writing a fixture does not create
    // directories.
    write_fixture_set(original);
    std::cout << "Created test files in: " << std::quoted(original.string()) << std::endl;

    say("\n2. Building quennate tool...");
    // One buffer serves every command; execute_command empties it whenever a command starts, so it
    // holds the latest output.
    std::string output;
    if (!generator_is_ready(output)) {
        complain("Failed to build quennate!");
        return failure_status;
    }

    say("\n3. Testing single file quennation...");
    if (!generated_unit(original / "test1.txt", "test1", output, "Failed to quennate single file!",
                        "Generated files not found!"))
        return failure_status;

    say("\n4. Testing directory quennation...");
    if (!generated_unit(original, "original", output, "Failed to quennate directory!",
                        "Generated directory files not found!"))
        return failure_status;

    say("\n5. Creating test program to recreate files...");
    overwrite_file(workspace / "restore_trial.cpp", restore_trial_text);

    say("\n6. Compiling recreation test program...");
    if (!compile_restore_trial(output)) {
        complain("Failed to compile test program!");
        std::cerr << "Output: " << output << std::endl;
        return failure_status;
    }

    say("\n7. Running recreation test...");
    if (!run_restore_trial(output)) {
        complain("Failed to run recreation test!");
        return failure_status;
    }

    say("\n8. Comparing original and recreated files...");
    say("\nComparing single file recreation:");
    check_line(single_file_matches(), "Single file matches!", "Single file does NOT match!");
    say("\nComparing directory tree recreation:");
    check_line(compare_directories(original, recreated / "tree"), "Directory tree matches!",
               "Directory tree does NOT match!");

    say("\n9. Testing re-run (should detect no changes)...");
    // Nothing has touched the recreated files since the first run, so the program now meets its
    // own output.
    if (!run_restore_trial(output)) {
        complain("Failed to re-run recreation test!");
        return failure_status;
    }

    say("\n10. Testing update detection...");
    // Makes the file 16 bytes instead of 58 and leaves its permission bits alone, so restore_trial
    // has to put the content back for the next comparison to pass.
    overwrite_file(recreated / "test1.txt", "Modified content");
    if (!run_restore_trial(output)) {
        complain("Failed to test update!");
        return failure_status;
    }
    check_line(single_file_matches(), "File correctly restored after modification!",
               "File NOT restored correctly!");

    say("\n=== Test Complete ===");
    return 0;
}
