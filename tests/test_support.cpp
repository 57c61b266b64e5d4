/*
 * Gives the tests a way to build a unit from a directory, compile it, run it and compare the tree
 * it leaves with the expected one. Generating and compiling are both assembled as shell command
 * lines and go through run_shell, which hands back the exit status and captured output instead of
 * judging them. Paths are quoted on their way into those lines, while option strings go in bare so
 * that they can hold several words. Failures of the helpers' own work, such as an unreadable file,
 * are thrown as exceptions.
 */
#include "test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <sys/vfs.h>
#include <sys/wait.h>

#include "driver.hpp"

namespace test_support {

namespace {

using image_rows = std::vector<std::pair<std::string, file_image>>;

// Directory iteration comes in no fixed order, so both tree_image and fixture_image sort here;
// that is what lets their results be compared with ==.
image_rows sorted_by_path(image_rows image) {
    std::sort(image.begin(), image.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    return image;
}

}  // namespace

scratch_directory::scratch_directory() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the pattern has to
    // be a writable string, and afterwards it holds the real name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quennate-test-XXXXXX";
    if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed for " + pattern);
    path = pattern;
}

scratch_directory::~scratch_directory() {
    try {
        remove_tree(path);
    } catch (...) {
        // A leftover scratch directory must not turn a passing test into a crash.
    }
}

void remove_tree(const fs::path &root) {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link is still removed and a link to a
    // directory is not walked.
    if (!fs::exists(fs::symlink_status(root, error))) return;
    if (fs::is_directory(fs::symlink_status(root))) {
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
        // Deleting an entry needs write and search permission on its directory, not on the entry,
        // so only directories are changed. The iterator descends on increment, after the body has
        // run, so a directory with mode 0 is opened up before it is entered.
        for (auto it = fs::recursive_directory_iterator(root, error);
             it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::remove_all(root);
}

void write_file(const fs::path &path, std::string_view bytes, fs::perms permissions) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path.string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The stream has closed by now, so even a mode without write permission can be set. Setting
    // the bits explicitly also makes them exact, whatever the umask took away at creation.
    fs::permissions(path, permissions, fs::perm_options::replace);
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

fs::perms permissions_of(const fs::path &path) { return fs::status(path).permissions(); }

command_result run_shell(const std::string &command) {
    scratch_directory capture;
    fs::path out = capture / "out", err = capture / "err";
    // The subshell makes the redirections cover a whole list such as "cd X && program", and a
    // command that reads its input gets end of file instead of waiting.
    std::string line = "( " + command + " ) >" + shell_quoted(out.string()) + " 2>" +
                       shell_quoted(err.string()) + " </dev/null";
    int status = std::system(line.c_str());
    command_result result;
    // std::system returns a wait status, not an exit code. A shell killed by signal 9 gives 137;
    // if neither case holds, status stays -1.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

bool is_plain_local_filesystem(const fs::path &path) {
    struct statfs about {};
    if (::statfs(path.c_str(), &about) != 0) return false;
    // f_type can be a signed type, and 0x9123683E has its top bit set in 32 bits; without the
    // mask, sign extension would make that comparison fail.
    const unsigned long long type = static_cast<unsigned long long>(about.f_type) & 0xffffffffull;
    return type == 0xEF53 || type == 0x58465342 || type == 0x9123683E || type == 0x01021994;
}

std::string shell_quoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'. Empty text becomes '', still one
        // argument.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

fs::path quennate_program() { return QUENNATE_PROGRAM; }
fs::path restore_trial_program() { return RESTORE_TRIAL_PROGRAM; }
fs::path quennate_test_program() { return QUENNATE_TEST_PROGRAM; }
fs::path project_source_dir() { return QUENNATE_SOURCE_DIR; }

command_result generate_unit(const fs::path &input, const fs::path &outdir,
                             const std::string &extra_options) {
    return run_shell(shell_quoted(quennate_program().string()) + " -s " + extra_options + " " +
                     shell_quoted(input.string()) + " " + shell_quoted(outdir.string()));
}

std::vector<fs::path> unit_sources(const fs::path &unit_dir, const std::string &stem) {
    std::vector<fs::path> sources = {unit_dir / ("_" + stem + ".cpp")};
    fs::path data_source = unit_dir / ("_" + stem + ".data.cpp");
    // The data source is found by looking on disk, so the unit must be generated before this is
    // called.
    if (fs::exists(data_source)) sources.push_back(data_source);
    return sources;
}

command_result compile_program(const std::vector<fs::path> &sources, const fs::path &include_dir,
                               const fs::path &executable, const std::string &compiler_and_flags) {
    // With -Werror a mere warning in a generated source or a test's main gives a non-zero status.
    std::string line = compiler_and_flags + " -Wall -Wextra -Wpedantic -Werror -I" +
                       shell_quoted(include_dir.string());
    for (const fs::path &source : sources) {
        line += ' ';
        line += shell_quoted(source.string());
    }
    line += " -o ";
    line += shell_quoted(executable.string());
    return run_shell(line);
}

std::vector<std::pair<std::string, file_image>> tree_image(const fs::path &root) {
    std::vector<std::pair<std::string, file_image>> image;
    for (const fs::directory_entry &item : fs::recursive_directory_iterator(root)) {
        // Directories leave no row, so an empty one does not show in a comparison.
        if (!item.is_regular_file()) continue;
        image.push_back({item.path().lexically_relative(root).generic_string(),
                         {read_file(item.path()), permissions_of(item.path())}});
    }
    return sorted_by_path(std::move(image));
}

void write_fixture_tree(const fs::path &original) {
    fs::create_directories(original / "subdir");
    write_fixture_set(original);
}

std::vector<std::pair<std::string, file_image>> fixture_image() {
    std::vector<std::pair<std::string, file_image>> image;
    for (const fixture_file &file : fixture_files())
        image.push_back({std::string(file.path), {std::string(file.bytes), file.permissions}});
    return sorted_by_path(std::move(image));
}

std::string fixture_bytes(std::string_view path) {
    for (const fixture_file &file : fixture_files())
        if (file.path == path) return std::string(file.bytes);
    throw std::out_of_range("no fixture file " + std::string(path));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Without a final line break this steps past the end and stops the loop: in "a\nb" the
        // last start is 4, beyond size 3. "a\n" gives one line, "a\n\nb" three, and empty text
        // none.
        start = end + 1;
    }
    return lines;
}

std::string quoted_form(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace test_support
