// A unit's forms with options and find_file as a program uses them, through
// the generated header: the changes it returns, a durable run traced with
// strace, and find_file from several threads under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "generator.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

constexpr fs::perms rw_owner = fs::perms::owner_read | fs::perms::owner_write;

void expect_success(const command_result &result, const std::string &what) {
    EXPECT_EQ(result.status, 0) << what << "\nstdout:\n" << result.out << "\nstderr:\n" << result.err;
}

// main(recreate|verify DIR [keep] [extra] [durable] [quiet] [backup=SUFFIX]):
// the unit's form with options, then each change it returned on standard
// error as "OUTCOME PATH". An error_with_changes is caught: its changes
// likewise, then "error [PATH] WHAT", and exit status 3.
std::string options_main(const std::string &stem, bool single_file) {
    const std::string unit = "recreate_" + stem + "::";
    return "#include \"" + quennate::unit_files_for(stem).header + "\"\n"
           "#include <cstdio>\n#include <cstring>\n"
           "int main(int argc, char **argv) {\n"
           "    if (argc < 3) return 2;\n"
           "    " + unit + "options how;\n"
           "    for (int i = 3; i < argc; ++i) {\n"
           "        std::string word = argv[i];\n"
           "        if (word == \"keep\") how.keep_existing = true;\n"
           "        else if (word == \"extra\") how.remove_extra = true;\n"
           "        else if (word == \"durable\") how.durable = true;\n"
           "        else if (word == \"quiet\") how.print = false;\n"
           "        else if (word.rfind(\"backup=\", 0) == 0) how.backup_suffix = argv[i] + 7;\n"
           "        else return 2;\n"
           "    }\n"
           "    const char *names[] = {\"created\", \"content_updated\", \"permissions_updated\", \"removed\"};\n"
           "    auto show = [&](const std::vector<" + unit + "change> &changes) {\n"
           "        for (const " + unit + "change &c : changes)\n"
           "            std::fprintf(stderr, \"%s %s\\n\", names[static_cast<int>(c.what)], c.path.c_str());\n"
           "    };\n"
           "    try {\n"
           "        show(std::strcmp(argv[1], \"verify\") == 0\n"
           "            ? " + unit + (single_file ? "verify_file" : "verify_tree") + "(argv[2], how)\n"
           "            : " + unit + (single_file ? "recreate_file" : "recreate_tree") + "(argv[2], how));\n"
           "    } catch (const " + unit + "error_with_changes &error) {\n"
           "        show(error.changes);\n"
           "        std::fprintf(stderr, \"error [%s] %s\\n\", error.path1().c_str(), error.what());\n"
           "        return 3;\n"
           "    }\n"
           "    return 0;\n"
           "}\n";
}

// A unit generated from input and compiled with a main.
struct unit_program {
    scratch_directory build;
    fs::path executable = build / "program";

    unit_program(const fs::path &input, const std::string &stem, const std::string &main_text,
                 const std::string &compiler = "g++ -std=c++17 -O1", const std::string &generator_options = "") {
        expect_success(generate_unit(input, build / "unit", generator_options), "generate");
        write_file(build / "main.cpp", main_text, rw_owner);
        std::vector<fs::path> sources = unit_sources(build / "unit", stem);
        sources.insert(sources.begin(), build / "main.cpp");
        command_result compiled = compile_program(sources, build / "unit", executable, compiler);
        if (compiled.status != 0) throw std::runtime_error("compiling failed:\n" + compiled.err);
    }

    command_result run(const std::string &arguments, const std::string &prefix = "") const {
        return run_shell(prefix + "timeout 120 " + shell_quoted(executable.string()) + " " + arguments);
    }
};

}  // namespace

// Two files of the same name in different directories: the entry function's
// lines cannot tell them apart, the changes and lines with options can.
TEST(UnitOptions, ChangesAndLinesNameThePathBelowDir) {
    scratch_directory scratch;
    fs::path input = scratch / "zones";
    write_file(input / "Europe" / "Dublin", "GMT0IST", rw_owner);
    write_file(input / "right" / "Europe" / "Dublin", "GMT0IST right", rw_owner);
    unit_program program(input, "zones", options_main("zones", false));
    fs::path dir = scratch / "out";

    command_result verified = program.run("verify " + shell_quoted(dir.string()));
    expect_success(verified, "verify");
    EXPECT_EQ(verified.out,
              "[quennate] \"Europe/Dublin\": would be created\n"
              "[quennate] \"right/Europe/Dublin\": would be created\n");
    EXPECT_EQ(verified.err, "created Europe/Dublin\ncreated right/Europe/Dublin\n");
    EXPECT_FALSE(fs::exists(dir));

    command_result created = program.run("recreate " + shell_quoted(dir.string()) + " quiet");
    expect_success(created, "recreate");
    EXPECT_EQ(created.out, "") << "quiet printed";
    EXPECT_EQ(created.err, "created Europe/Dublin\ncreated right/Europe/Dublin\n");
    EXPECT_EQ(read_file(dir / "right" / "Europe" / "Dublin"), "GMT0IST right");

    write_file(dir / "right" / "Europe" / "Dublin", "edited", rw_owner);
    write_file(dir / "old.txt", "old", rw_owner);
    command_result kept = program.run("recreate " + shell_quoted(dir.string()) + " keep extra");
    expect_success(kept, "recreate, keep and extra");
    EXPECT_EQ(kept.out, "[quennate] \"old.txt\": removed\n");
    EXPECT_EQ(kept.err, "removed old.txt\n");
    EXPECT_EQ(read_file(dir / "right" / "Europe" / "Dublin"), "edited");
}

TEST(UnitOptions, SingleFileUnitTakesTheSameOptions) {
    scratch_directory scratch;
    write_file(scratch / "settings.ini", "[defaults]\n", rw_owner);
    unit_program program(scratch / "settings.ini", "settings", options_main("settings", true));
    fs::path dir = scratch / "home";
    write_file(dir / "settings.ini", "mine\n", rw_owner);
    command_result kept = program.run("recreate " + shell_quoted(dir.string()) + " keep");
    expect_success(kept, "keep");
    EXPECT_EQ(kept.out + kept.err, "");
    command_result replaced = program.run("recreate " + shell_quoted(dir.string()) + " backup=.orig");
    expect_success(replaced, "backup");
    EXPECT_EQ(replaced.out, "[quennate] \"settings.ini\": updated (hash changed)\n");
    EXPECT_EQ(replaced.err, "content_updated settings.ini\n");
    EXPECT_EQ(read_file(dir / "settings.ini.orig"), "mine\n");
    EXPECT_EQ(read_file(dir / "settings.ini"), "[defaults]\n");
}

// An error part-way through a form with options still tells what was
// changed before it: print off, the error_with_changes the unit raises
// carries the files created before it, in both forms of unit. An empty dir
// is refused before anything is done, the working directory left alone.
TEST(UnitOptions, AnErrorCarriesTheChangesMadeBeforeItAndAnEmptyDirIsRefused) {
    scratch_directory scratch;
    fs::path input = scratch / "tree";
    for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write_file(input / name, name, rw_owner);
    for (const char *form : {"", "--raw"}) {
        SCOPED_TRACE(*form ? form : "base64");
        unit_program program(input, "tree", options_main("tree", false), "g++ -std=c++17 -O1", form);
        scratch_directory run;
        fs::path dir = run / "out";
        fs::create_directories(dir);
        ASSERT_EQ(::mkfifo((dir / "d.txt").c_str(), 0600), 0);
        for (const char *mode : {"verify", "recreate"}) {
            SCOPED_TRACE(mode);
            command_result failed = program.run(std::string(mode) + " " + shell_quoted(dir.string()) + " quiet");
            EXPECT_EQ(failed.status, 3) << failed.err;
            EXPECT_EQ(failed.out, "");
            EXPECT_EQ(failed.err.substr(0, failed.err.find("error")),
                      "created a.txt\ncreated b.txt\ncreated c.txt\n");
            EXPECT_NE(failed.err.find("error [" + (dir / "d.txt").string() + "] "), std::string::npos) << failed.err;
            EXPECT_NE(failed.err.find("a FIFO stands in its place"), std::string::npos) << failed.err;
        }
        EXPECT_EQ(read_file(dir / "c.txt"), "c.txt");

        write_file(run / "callers.txt", "the caller's", rw_owner);
        command_result refused = run_shell("cd " + shell_quoted(run.path.string()) + " && timeout 60 " +
                                           shell_quoted(program.executable.string()) + " recreate '' extra");
        EXPECT_EQ(refused.status, 3) << refused.err;
        EXPECT_EQ(refused.err, "error [] filesystem error: cannot open the directory: its path is empty: "
                               "No such file or directory []\n");
        EXPECT_EQ(read_file(run / "callers.txt"), "the caller's");
        EXPECT_TRUE(fs::is_directory(dir));
    }
}

namespace {

// The two forms a unit comes in, for the cases that must hold for both.
struct unit_form {
    const char *name;
    const char *option;  // for the generator
};
const unit_form every_form[] = {{"Base64", ""}, {"Raw", "--raw"}};

std::string form_name(const testing::TestParamInfo<unit_form> &info) { return info.param.name; }

class UnitOfEachForm : public testing::TestWithParam<unit_form> {};
INSTANTIATE_TEST_SUITE_P(Forms, UnitOfEachForm, testing::ValuesIn(every_form), form_name);

// main(recreate|verify DIR): a single-file unit through the tree unit's
// names, both forms of each, then its own names, each result on a line.
std::string tree_names_main(const std::string &stem) {
    const std::string unit = "recreate_" + stem + "::";
    return "#include \"" + quennate::unit_files_for(stem).header + "\"\n"
           "#include <cstdio>\n#include <cstring>\n"
           "int main(int argc, char **argv) {\n"
           "    if (argc != 3) return 2;\n"
           "    " + unit + "options quiet;\n"
           "    quiet.print = false;\n"
           "    if (std::strcmp(argv[1], \"verify\") == 0) {\n"
           "        std::printf(\"verify_tree: %d\\n\", " + unit + "verify_tree(argv[2]));\n"
           "        std::printf(\"verify_tree with options: %zu\\n\", " + unit + "verify_tree(argv[2], quiet).size());\n"
           "        std::printf(\"verify_file: %d\\n\", " + unit + "verify_file(argv[2]));\n"
           "    } else {\n"
           "        std::printf(\"recreate_tree: %d\\n\", " + unit + "recreate_tree(argv[2]));\n"
           "        std::printf(\"recreate_tree with options: %zu\\n\", " + unit + "recreate_tree(argv[2], quiet).size());\n"
           "        std::printf(\"recreate_file: %d\\n\", " + unit + "recreate_file(argv[2]));\n"
           "    }\n"
           "    return 0;\n"
           "}\n";
}

}  // namespace

// Code that serves tree and single-file units alike calls the tree names; a
// single-file unit answers them as its own file names do.
TEST_P(UnitOfEachForm, SingleFileUnitAnswersToTheTreeNames) {
    scratch_directory scratch;
    write_file(scratch / "settings.ini", "[defaults]\n", rw_owner);
    unit_program program(scratch / "settings.ini", "settings", tree_names_main("settings"), "g++ -std=c++17 -O1",
                         GetParam().option);
    fs::path dir = scratch / "home";
    command_result missing = program.run("verify " + shell_quoted(dir.string()));
    expect_success(missing, "verify a missing dir");
    EXPECT_EQ(missing.out,
              "[quennate] \"settings.ini\": would be created\nverify_tree: 0\n"
              "verify_tree with options: 1\n"
              "[quennate] \"settings.ini\": would be created\nverify_file: 0\n");
    EXPECT_FALSE(fs::exists(dir));

    command_result made = program.run("recreate " + shell_quoted(dir.string()));
    expect_success(made, "recreate");
    EXPECT_EQ(made.out,
              "[quennate] \"settings.ini\": created\nrecreate_tree: 1\n"
              "recreate_tree with options: 0\nrecreate_file: 0\n");
    EXPECT_EQ(read_file(dir / "settings.ini"), "[defaults]\n");

    write_file(dir / "settings.ini", "edited\n", rw_owner);
    command_result repaired = program.run("recreate " + shell_quoted(dir.string()));
    EXPECT_EQ(repaired.out,
              "[quennate] \"settings.ini\": updated (hash changed)\nrecreate_tree: 1\n"
              "recreate_tree with options: 0\nrecreate_file: 0\n");
    command_result intact = program.run("verify " + shell_quoted(dir.string()));
    EXPECT_EQ(intact.out, "verify_tree: 1\nverify_tree with options: 0\nverify_file: 1\n");
}

namespace {

// main(): find_file and read_file by every kind of string, with a global
// operator new that counts: a lookup, hit or miss, allocates nothing once
// a base64 file's bytes are kept (a raw unit's are there from the start).
// Prints whether the first asks allocated, then how many allocations every
// later lookup made, then what went wrong, if anything.
std::string allocations_main(const std::string &stem, const std::string &long_path) {
    const std::string unit = "recreate_" + stem + "::";
    return "#include \"" + quennate::unit_files_for(stem).header + "\"\n"
           "#include <cstdio>\n#include <cstdlib>\n#include <new>\n"
           "static unsigned long allocations = 0;\n"
           "void *operator new(std::size_t size) {\n"
           "    ++allocations;\n"
           "    if (void *room = std::malloc(size ? size : 1)) return room;\n"
           "    throw std::bad_alloc();\n"
           "}\n"
           "void operator delete(void *room) noexcept { std::free(room); }\n"
           "void operator delete(void *room, std::size_t) noexcept { std::free(room); }\n"
           "static int wrong = 0;\n"
           "static void expect(bool holds, const char *what) {\n"
           "    if (!holds) { std::printf(\"wrong: %s\\n\", what); ++wrong; }\n"
           "}\n"
           "int main() {\n"
           "    const char *long_path = \"" + long_path + "\";\n"
           "    const std::string as_string = long_path;\n"
           "    // A view into a longer text, so that its end is not a NUL.\n"
           "    const std::string around = std::string(long_path) + \"/and more\";\n"
           "    const std::string_view as_view(around.data(), as_string.size());\n"
           "    const std::string_view prefix(around.data(), as_string.size() - 1);\n"
           "    const std::string longer_miss = as_string + \".absent, and long enough to allocate\";\n"
           "    std::string_view bytes, again;\n"
           "    unsigned long before = allocations;\n"
           "    expect(" + unit + "find_file(as_view, bytes), \"first ask\");\n"
           "    expect(" + unit + "find_file(\"short.txt\", again), \"short first ask\");\n"
           "    std::printf(\"cold: %s\\n\", allocations == before ? \"nothing allocated\" : \"allocated\");\n"
           "    before = allocations;\n"
           "    for (int round = 0; round < 3; ++round) {\n"
           "        expect(" + unit + "find_file(long_path, again) && again.data() == bytes.data(), \"by const char *\");\n"
           "        expect(" + unit + "find_file(as_string, again) && again.data() == bytes.data(), \"by std::string\");\n"
           "        expect(" + unit + "find_file(as_view, again) && again.data() == bytes.data(), \"by std::string_view\");\n"
           "        expect(" + unit + "find_file(\"short.txt\", again) && again == \"short\", \"by a literal\");\n"
           "        expect(!" + unit + "find_file(prefix, again), \"a prefix\");\n"
           "        expect(!" + unit + "find_file(around, again), \"a longer path\");\n"
           "        expect(!" + unit + "find_file(longer_miss.c_str(), again), \"a long miss\");\n"
           "        expect(!" + unit + "find_file(std::string_view(), again), \"the empty path\");\n"
           "        expect(!" + unit + "find_file(\"sub\", again), \"a directory\");\n"
           "    }\n"
           "    std::printf(\"warm: %lu allocations\\n\", allocations - before);\n"
           "    std::string content = \"as it was\";\n"
           "    expect(" + unit + "read_file(as_view, content) && content == bytes, \"read_file by view\");\n"
           "    expect(!" + unit + "read_file(prefix, content) && content == bytes, \"read_file of a prefix\");\n"
           "    expect(" + unit + "read_file(\"short.txt\", content) && content == \"short\", \"read_file by a literal\");\n"
           "    return wrong;\n"
           "}\n";
}

}  // namespace

// Looking a path up copies it nowhere: a server holding a std::string_view
// asks without allocating, and a std::string or a literal works as before.
TEST_P(UnitOfEachForm, FindFileLooksUpAnyStringWithoutAllocating) {
    scratch_directory scratch;
    fs::path input = scratch / "assets";
    const std::string long_path = "sub/a name long enough that a std::string of it allocates.txt";
    write_file(input / long_path, random_bytes(5000, 3), rw_owner);
    write_file(input / "short.txt", "short", rw_owner);
    write_file(input / "sub" / "other.txt", "other", rw_owner);
    unit_program program(input, "assets", allocations_main("assets", long_path), "g++ -std=c++17 -O0",
                         GetParam().option);
    command_result counted = program.run("");
    expect_success(counted, "lookups");
    // A base64 file is decoded once, on its first ask, and kept.
    const bool raw = std::string(GetParam().option) == "--raw";
    EXPECT_EQ(counted.out, std::string(raw ? "cold: nothing allocated\n" : "cold: allocated\n") +
                               "warm: 0 allocations\n");
}

namespace {

// One system call as strace -f prints it: "PID name(arguments) = result".
struct traced_call {
    std::string name;
    std::vector<std::string> arguments;  // strings without their quotes
    long result = -1;
};

std::vector<traced_call> traced_calls(const std::string &log) {
    std::vector<traced_call> calls;
    for (const std::string &line : lines_of(log)) {
        std::size_t at = line.find_first_not_of("0123456789 ");
        std::size_t open = line.find('(', at);
        std::size_t equals = line.rfind(" = ");
        if (at == std::string::npos || open == std::string::npos || equals == std::string::npos) continue;
        traced_call call;
        call.name = line.substr(at, open - at);
        call.result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
        std::string argument;
        bool quoted = false;
        std::size_t close = line.rfind(')', equals);
        for (std::size_t i = open + 1; i < close; ++i) {
            char c = line[i];
            if (quoted && c == '\\' && i + 1 < close) {
                argument += line[++i];
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && c == ',') {
                call.arguments.push_back(argument);
                argument.clear();
                if (i + 1 < close && line[i + 1] == ' ') ++i;
            } else {
                argument += c;
            }
        }
        call.arguments.push_back(argument);
        calls.push_back(call);
    }
    return calls;
}

// What a durable run flushed, in order: each flush named by what its
// descriptor is ("new file in DIR" for an unnamed temporary, else the path
// it was opened at, relative paths resolved against their directory's), and
// whether each new file was flushed before its first link.
struct flush_trace {
    std::vector<std::string> flushed;
    std::vector<std::string> linked_unflushed;  // new files linked before their flush
    std::size_t flushes_after_last_name = 0;    // a name given or replaced by link or rename
};

flush_trace trace_of(const std::string &log, const fs::path &base) {
    flush_trace trace;
    std::map<long, std::string> what_fd;
    std::set<long> new_files, flushed_new;
    auto path_at = [&](const std::string &dir_fd, const std::string &name) {
        fs::path dir = dir_fd == "AT_FDCWD" ? base : fs::path(what_fd[std::stol(dir_fd)]);
        std::string path = (dir / name).lexically_normal().string();
        if (path.size() > 1 && path.back() == '/') path.pop_back();  // "dir/." is dir
        return path;
    };
    for (const traced_call &call : traced_calls(log)) {
        if (call.name == "openat" && call.result >= 0) {
            bool unnamed = call.arguments.size() > 2 && call.arguments[2].find("O_TMPFILE") != std::string::npos;
            std::string path = path_at(call.arguments[0], call.arguments[1]);
            what_fd[call.result] = unnamed ? "new file in " + path : path;
            if (unnamed) new_files.insert(call.result);
        } else if ((call.name == "fsync" || call.name == "fdatasync") && call.result == 0) {
            long fd = std::stol(call.arguments[0]);
            trace.flushed.push_back(what_fd[fd]);
            if (new_files.count(fd)) flushed_new.insert(fd);
            ++trace.flushes_after_last_name;
        } else if (call.name == "linkat" || call.name == "renameat" || call.name == "renameat2") {
            trace.flushes_after_last_name = 0;
            if (call.name != "linkat") continue;
            std::string from = call.arguments[1];
            long fd = from.empty() ? std::stol(call.arguments[0])
                      : from.rfind("/proc/self/fd/", 0) == 0 ? std::stol(from.substr(14)) : -1;
            if (new_files.count(fd) && !flushed_new.count(fd)) trace.linked_unflushed.push_back(what_fd[fd]);
        } else if (call.name == "close" && call.result == 0) {
            long fd = std::stol(call.arguments[0]);
            what_fd.erase(fd);
            new_files.erase(fd);
            flushed_new.erase(fd);
        }
    }
    std::sort(trace.flushed.begin(), trace.flushed.end());
    return trace;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A durable run flushes each new file before its name is linked and each
// directory that got or lost a name once, after the last name is in place;
// a run that changes nothing flushes nothing, and neither does one without
// the option.
TEST(UnitOptions, ADurableRunFlushesEachNewFileAndEachTouchedDirectoryOnce) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        FAIL() << "strace is missing (apt-get install strace; ./build.sh test installs it)";
    scratch_directory scratch;
    fs::path input = scratch / "tree";
    write_file(input / "a.txt", "a", rw_owner);
    write_file(input / "sub" / "b.bin", "bb", rw_owner);
    write_file(input / "sub" / "deeper" / "c.txt", "ccc", rw_owner);
    fs::create_directories(input / "deep" / "empty");
    unit_program program(input, "tree", options_main("tree", false));
    const fs::path dir = scratch / "out", log = scratch / "trace";
    const std::string d = dir.lexically_normal().string();
    auto traced = [&](const std::string &options, const fs::path &where) {
        command_result result = run_shell(
            "strace -f -o " + shell_quoted(log.string()) +
            " -e trace=openat,close,fsync,fdatasync,linkat,renameat,renameat2 " +
            shell_quoted(program.executable.string()) + " recreate " + shell_quoted(where.string()) +
            " quiet " + options);
        expect_success(result, "traced run " + options);
        return trace_of(read_file(log), fs::current_path());
    };

    flush_trace first = traced("durable", dir);
    EXPECT_EQ(first.flushed,
              sorted({"new file in " + d, "new file in " + d + "/sub", "new file in " + d + "/sub/deeper",
                      scratch.path.lexically_normal().string(), d, d + "/sub", d + "/sub/deeper",
                      d + "/deep"}));
    EXPECT_EQ(first.linked_unflushed, std::vector<std::string>{});
    EXPECT_EQ(first.flushes_after_last_name, 5u) << "the directories are flushed once their names are in";

    EXPECT_EQ(traced("durable", dir).flushed, std::vector<std::string>{}) << "nothing changed, nothing flushed";

    fs::permissions(dir / "a.txt", fs::perms::owner_all);
    write_file(dir / "sub" / "b.bin", "other", rw_owner);
    write_file(dir / "sub" / "deeper" / "junk", "j", rw_owner);
    flush_trace changed = traced("durable extra backup=~", dir);
    EXPECT_EQ(changed.flushed, sorted({d + "/a.txt", "new file in " + d + "/sub", d + "/sub", d + "/sub/deeper"}));
    EXPECT_EQ(changed.linked_unflushed, std::vector<std::string>{});
    EXPECT_EQ(read_file(dir / "sub" / "b.bin~"), "other");

    fs::remove_all(dir);
    EXPECT_EQ(traced("", dir).flushed, std::vector<std::string>{}) << "flushed without being asked";

    // dir made with missing ancestors: each directory the walk made gave the
    // one above it a name, up to base, which was there.
    const fs::path base = scratch / "base", t = base / "new" / "deeper" / "t";
    fs::create_directories(base);
    std::vector<std::string> made = traced("durable", t).flushed;
    for (const fs::path &named : {base, base / "new", base / "new" / "deeper", t})
        EXPECT_EQ(std::count(made.begin(), made.end(), named.lexically_normal().string()), 1) << named;
    EXPECT_EQ(std::count(made.begin(), made.end(), scratch.path.lexically_normal().string()), 0)
        << "flushed a directory above the one that was there";
}

// A first recreation on a local disk filesystem makes only the calls a new
// file needs: the unnamed temporary made with the file's bits and those read
// back once (cheaper than setting them), set only where the umask took some
// away, and read back again after that only where the kernel may drop some
// (set-ID bits); no duplicate closed to collect what a close reports (none
// of them reports anything there); the lines many to a write of a pipe.
TEST(UnitCalls, AFirstRecreationMakesOnlyTheCallsANewFileNeeds) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        FAIL() << "strace is missing (apt-get install strace; ./build.sh test installs it)";
    const struct {
        const char *what;
        fs::perms bits;
        bool set;        // the umask 022 takes some away, so fchmod follows
        int read_backs;  // a file
    } cases[] = {
        {"bits the umask leaves", fs::perms(0644), false, 1},
        {"set-group-ID bits the umask leaves", fs::perms(02755), false, 1},
        {"bits the umask takes away", fs::perms(0666), true, 1},
        {"set-group-ID bits the umask takes away", fs::perms(02777), true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory scratch;
        const int files = 40;
        for (int i = 0; i < files; ++i)
            write_file(scratch / "tree" / (i % 2 ? "a" : "b") / (std::to_string(i) + ".txt"), "bytes", c.bits);
        if (!test_support::is_plain_local_filesystem(scratch.path))
            GTEST_SKIP() << "the scratch directory is not on ext4, XFS, Btrfs or tmpfs";
        unit_program program(scratch / "tree", "tree", options_main("tree", false));
        const fs::path log = scratch / "trace";
        command_result result = run_shell("umask 022; strace -f -o " + shell_quoted(log.string()) +
                                          " -e trace=openat,fchmod,fstat,newfstatat,statx,fcntl,close,write " +
                                          shell_quoted(program.executable.string()) + " recreate " +
                                          shell_quoted((scratch / "out").string()) + " | wc -l");
        expect_success(result, "traced run");
        EXPECT_EQ(result.out, std::to_string(files) + "\n") << "one line a file";
        std::set<long> temporaries;
        int bits_set = 0, read_backs = 0, duplicates = 0, line_writes = 0;
        for (const traced_call &call : traced_calls(read_file(log))) {
            long fd = call.arguments.empty() ? -1 : std::strtol(call.arguments[0].c_str(), nullptr, 10);
            if (call.name == "openat" && call.result >= 0 && call.arguments.size() > 2 &&
                call.arguments[2].find("O_TMPFILE") != std::string::npos)
                temporaries.insert(call.result);
            else if (call.name == "close")
                temporaries.erase(fd);
            else if (call.name == "fchmod" && temporaries.count(fd))
                ++bits_set;
            else if ((call.name == "fstat" || call.name == "newfstatat" || call.name == "statx") &&
                     temporaries.count(fd))
                ++read_backs;
            else if (call.name == "fcntl" && temporaries.count(fd))
                ++duplicates;
            else if (call.name == "write" && fd == 1)
                ++line_writes;
        }
        EXPECT_EQ(bits_set, c.set ? files : 0);
        EXPECT_EQ(read_backs, c.read_backs * files);
        EXPECT_EQ(duplicates, 0);
        EXPECT_GE(line_writes, 1);
        EXPECT_LT(line_writes, files / 4) << "a write a line";
        const fs::path some = scratch / "out" / "a" / "1.txt";
        EXPECT_EQ(fs::status(some).permissions(), c.bits);
    }
}

namespace {

// main([race]): eight threads ask find_file for every file at once, half of
// them in entry order and half the other way round, after starting together;
// each file must come back as one pointer and size for all of them, with
// the bytes read_file gives. With "race" the threads also write one int
// unguarded, which ThreadSanitizer must report.
std::string threads_main(const std::string &stem) {
    const std::string unit = "recreate_" + stem + "::";
    return "#include \"" + quennate::unit_files_for(stem).header + "\"\n"
           "#include <atomic>\n#include <cstdio>\n#include <cstring>\n#include <thread>\n"
           "int main(int argc, char **argv) {\n"
           "    const bool race = argc > 1 && std::strcmp(argv[1], \"race\") == 0;\n"
           "    const std::vector<" + unit + "embedded_file> files = " + unit + "list_files();\n"
           "    const std::size_t threads = 8, n = files.size();\n"
           "    std::vector<std::vector<std::string_view>> seen(threads, std::vector<std::string_view>(n));\n"
           "    std::atomic<std::size_t> ready{0};\n"
           "    std::atomic<bool> missing{false};\n"
           "    int unguarded = 0;\n"
           "    std::vector<std::thread> pool;\n"
           "    for (std::size_t t = 0; t < threads; ++t)\n"
           "        pool.emplace_back([&, t] {\n"
           "            ready.fetch_add(1);\n"
           "            while (ready.load() < threads) std::this_thread::yield();\n"
           "            for (std::size_t k = 0; k < n; ++k) {\n"
           "                std::size_t i = t % 2 ? n - 1 - k : k;\n"
           "                if (!" + unit + "find_file(files[i].path, seen[t][i])) missing = true;\n"
           "            }\n"
           "            if (race) ++unguarded;\n"
           "        });\n"
           "    for (std::thread &thread : pool) thread.join();\n"
           "    if (missing) { std::puts(\"a file was not found\"); return 1; }\n"
           "    for (std::size_t i = 0; i < n; ++i) {\n"
           "        std::string read;\n"
           "        if (!" + unit + "read_file(files[i].path, read) || seen[0][i] != read) {\n"
           "            std::printf(\"wrong bytes for %s\\n\", files[i].path.c_str());\n"
           "            return 1;\n"
           "        }\n"
           "        for (std::size_t t = 1; t < threads; ++t)\n"
           "            if (seen[t][i].data() != seen[0][i].data() || seen[t][i].size() != seen[0][i].size()) {\n"
           "                std::printf(\"decoded twice: %s\\n\", files[i].path.c_str());\n"
           "                return 1;\n"
           "            }\n"
           "    }\n"
           "    std::printf(\"%zu files, %d\\n\", n, unguarded);\n"
           "    return 0;\n"
           "}\n";
}

}  // namespace

// The kept bytes are published once per entry while other threads ask for
// the same entry: ThreadSanitizer sees no race in find_file, and does see
// the one the program makes on purpose, so the check is live.
TEST(UnitFindFile, FromSeveralThreadsAtOnceUnderThreadSanitizer) {
    scratch_directory scratch;
    fs::path input = scratch / "assets";
    for (int i = 0; i < 4; ++i)
        write_file(input / ("big" + std::to_string(i) + ".bin"), random_bytes(std::size_t(3) << 20, i), rw_owner);
    for (int i = 0; i < 200; ++i)
        write_file(input / "small" / (std::to_string(i) + ".txt"), random_bytes(i * 7, 100 + i), rw_owner);
    write_file(input / "empty", "", rw_owner);
    unit_program program(input, "assets", threads_main("assets"),
                         "g++ -std=c++17 -O1 -g -fsanitize=thread -pthread");
    const std::string sanitizer = "TSAN_OPTIONS='halt_on_error=1 exitcode=66' ";
    command_result clean = program.run("", sanitizer);
    expect_success(clean, "find_file from several threads");
    EXPECT_EQ(clean.out, "205 files, 0\n");
    EXPECT_EQ(clean.err.find("ThreadSanitizer"), std::string::npos) << clean.err;

    command_result racy = program.run("race", sanitizer);
    EXPECT_EQ(racy.status, 66) << "ThreadSanitizer did not catch the planted race\n" << racy.err;
    EXPECT_NE(racy.err.find("data race"), std::string::npos) << racy.err;
}
