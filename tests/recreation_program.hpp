// A generated unit compiled into a small program, for the end-to-end fault
// and random-tree tests.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "generator.hpp"
#include "test_support.hpp"

namespace test_support {

// The generator to run: $QUENNATE_PROGRAM when set (the unprivileged wrapper
// hands over a copy that user can reach), else the one this build made.
inline fs::path generator_program() {
    const char *chosen = std::getenv("QUENNATE_PROGRAM");
    return chosen && *chosen ? fs::path(chosen) : quennate_program();
}

// Runs the generator under a timeout, so a FIFO opened by mistake fails the
// test instead of hanging it.
inline command_result run_generator(const std::string &arguments) {
    return run_shell("timeout 60 " + shell_quoted(generator_program().string()) + " " + arguments);
}

// main(dir [catch]): calls the unit's entry function on dir and reports its
// result on standard error as "returned true" or "returned false". With
// "catch" it catches filesystem_error, prints "caught [path1] what()" and
// exits 3; without, an error ends the program uncaught.
inline std::string recreation_main(const std::string &stem, const std::string &entry_function) {
    std::string call = "recreate_" + stem + "::" + entry_function + "(argv[1])";
    return "#include \"" + quennate::unit_files_for(stem).header + "\"\n"
           "#include <cstring>\n#include <filesystem>\n#include <iostream>\n"
           "int main(int argc, char **argv) {\n"
           "    if (argc < 2) return 2;\n"
           "    bool changed = false;\n"
           "    if (argc > 2 && std::strcmp(argv[2], \"catch\") == 0) {\n"
           "        try {\n"
           "            changed = " + call + ";\n"
           "        } catch (const std::filesystem::filesystem_error &error) {\n"
           "            std::cerr << \"caught [\" << error.path1().string() << \"] \"\n"
           "                      << error.what() << std::endl;\n"
           "            return 3;\n"
           "        }\n"
           "    } else {\n"
           "        changed = " + call + ";\n"
           "    }\n"
           "    std::cerr << (changed ? \"returned true\" : \"returned false\") << std::endl;\n"
           "}\n";
}

// A unit that is already there, to compile as it is.
struct existing_unit {
    fs::path directory;
};

// Generates a unit from input (or takes an existing one), compiles it with
// recreation_main and runs it. Throws std::runtime_error (a test failure
// naming the cause) when generating or compiling fails. generator_options
// go to the generator as they are ("--raw" for the raw form).
struct recreation_program {
    scratch_directory build;
    fs::path executable;

    recreation_program(const fs::path &input, const std::string &stem, bool single_file,
                       const std::string &generator_options = "") {
        command_result generated = run_generator("-s " + generator_options + " " +
                                                 shell_quoted(input.string()) + " " +
                                                 shell_quoted((build / "unit").string()));
        if (generated.status != 0) throw std::runtime_error("quennate failed:\n" + generated.err);
        compile(build / "unit", stem, single_file);
    }

    recreation_program(const existing_unit &unit, const std::string &stem, bool single_file) {
        compile(unit.directory, stem, single_file);
    }

    void compile(const fs::path &unit, const std::string &stem, bool single_file) {
        write_file(build / "main.cpp",
                   recreation_main(stem, single_file ? "recreate_file" : "recreate_tree"),
                   fs::perms::owner_read | fs::perms::owner_write);
        executable = build / "recreate";
        std::vector<fs::path> sources = unit_sources(unit, stem);
        sources.insert(sources.begin(), build / "main.cpp");
        command_result compiled = compile_program(sources, unit, executable);
        if (compiled.status != 0) throw std::runtime_error("g++ failed:\n" + compiled.err);
    }

    // shell_prefix runs in the same shell first (ulimit, trap).
    command_result run(const fs::path &dir, bool catching = false,
                       const std::string &shell_prefix = "") const {
        return run_shell(shell_prefix + "exec timeout 60 " + shell_quoted(executable.string()) +
                         " " + shell_quoted(dir.string()) + (catching ? " catch" : ""));
    }
};

}  // namespace test_support
