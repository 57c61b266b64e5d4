// Run under Windows (wine, in the suite): a unit generated from the tree
// tests/windows/run_windows_tests.sh makes, compiled with MinGW-w64, checked
// against what the tree held. Each case prints "ok NAME" or "FAILED NAME:
// why"; the exit status is the number of failures.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "_tree.hpp"
#include "_bad_names.hpp"
#include "_case_twins.hpp"

namespace fs = std::filesystem;

namespace {

// Raised by check for each failed case and returned by main as the exit status. A skipped case
// leaves it alone.
int failures = 0;

// The string a case returns decides its result: empty passes, a leading "skip: " skips, and
// anything else is the reason for a failure. A std::exception becomes such a reason too, so one
// throwing case does not stop those after it.
void check(const char *name, const std::function<std::string()> &run) {
    std::string why;
    try {
        why = run();
    } catch (const std::exception &error) {
        why = std::string("threw: ") + error.what();
    }
    // Searching backwards from position 0 can match only at the start, so "skip: " later in a
    // message still counts as a failure. The offset of 6 drops that prefix from what is printed.
    if (why.empty())
        std::printf("ok %s\n", name);
    else if (why.rfind("skip: ", 0) == 0)
        std::printf("skipped %s: %s\n", name, why.c_str() + 6);
    else {
        std::printf("FAILED %s: %s\n", name, why.c_str());
        ++failures;
    }
    // Flushed after each case so that the results so far are kept if a later case brings the
    // process down.
    std::fflush(stdout);
}

// Binary mode stops the runtime from turning CR LF into LF, which would hide a difference. A file
// that cannot be opened reads as an empty string, the same as an empty file.
std::string bytes_at(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would pass
// for a read-only one. Here it gives false.
bool read_only(const fs::path &path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Lists files and directories at every depth, relative to dir and with forward slashes. They are
// sorted because directory iteration has no fixed order. A missing dir throws, which check reports
// as a failure.
std::vector<std::string> names_below(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &item : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(item.path(), dir).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// A space follows the last name too, which is why the lists compared with this text end in one.
std::string joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += name + " ";
    return text;
}

// Everything the tree held, bytes and the read-only attribute, below dir.
std::string intact(const fs::path &dir) {
    // Stops at the first difference and returns it; an empty string means none, which check takes
    // as a pass. Only listed files are looked at, so extra entries and the empty directory need
    // names_below or a test of their own.
    for (const auto &file : recreate_tree::list_files()) {
        std::string expected;
        if (!recreate_tree::read_file(file.path, expected)) return "read_file lost " + file.path;
        fs::path at = dir / fs::u8path(file.path);
        if (bytes_at(at) != expected) return "other bytes at " + file.path;
        // 0200 is the owner's write bit. Permissions 0444 give 0, so the file must be read-only;
        // 0644 gives 0200, so it must not be.
        if (read_only(at) != ((file.permissions & 0200) == 0)) return "other read-only attribute at " + file.path;
    }
    return "";
}

}  // namespace

// The cases run in order and most share scratch/out: it must not exist at the start, the third
// case fills it, and later ones damage and repair it. A case that changes it has to leave the tree
// whole for the next.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: windows_unit_check SCRATCH_DIR\n");
        return 2;
    }
    const fs::path scratch = fs::u8path(argv[1]);
    const fs::path dir = scratch / "out";
    const std::string dir_text = dir.u8string();

    check("read API: list_files, read_file and find_file give the tree", [] {
        auto files = recreate_tree::list_files();
        if (files.size() != 3) return "list_files gave " + std::to_string(files.size()) + " files";
        std::string content;
        if (!recreate_tree::read_file("a.txt", content) || content != "hello\n") return std::string("read_file a.txt");
        std::string_view bytes;
        if (!recreate_tree::find_file("sub/big.bin", bytes) || bytes.size() != 100000) return std::string("find_file");
        std::string_view again;
        recreate_tree::find_file("sub/big.bin", again);
        // Equal data pointers show that the second call handed back the same storage instead of
        // decoding again.
        if (again.data() != bytes.data()) return std::string("find_file decoded twice");
        // "empty" is a directory in the tree, so find_file must not report it as a file.
        if (recreate_tree::read_file("missing", content) || recreate_tree::find_file("empty", bytes))
            return std::string("a path the unit does not hold was found");
        return std::string();
    });

    check("verify of a missing dir says false and creates nothing", [&] {
        if (recreate_tree::verify_tree(dir_text)) return std::string("verify said true");
        if (fs::exists(dir)) return std::string("verify created dir");
        return std::string();
    });

    check("recreation writes every file and directory, intact", [&] {
        if (!recreate_tree::recreate_tree(dir_text)) return std::string("recreate said nothing changed");
        if (!fs::is_directory(dir / "empty")) return std::string("the empty directory is missing");
        std::string why = intact(dir);
        if (!why.empty()) return why;
        std::string names = joined(names_below(dir));
        // The exact list also catches temporaries left in dir, which intact would not notice.
        if (names != "a.txt empty sub sub/big.bin sub/ro.txt ") return "left behind or missing: " + names;
        return std::string();
    });

    check("a second recreation changes nothing; verify says true", [&] {
        if (recreate_tree::recreate_tree(dir_text)) return std::string("recreate changed something");
        if (!recreate_tree::verify_tree(dir_text)) return std::string("verify said false");
        return std::string();
    });

    check("other bytes, a lost read-only attribute and a missing file are repaired", [&] {
        ::SetFileAttributesW((dir / "sub" / "ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
        // The unnamed stream is destroyed at the end of the statement, so the file is closed
        // before the next step touches it.
        std::ofstream(dir / "a.txt", std::ios::binary) << "changed";
        fs::remove(dir / "sub" / "big.bin");
        auto seen = recreate_tree::verify_tree(dir_text, recreate_tree::options{});
        if (seen.size() != 3) return "verify found " + std::to_string(seen.size()) + " changes";
        auto made = recreate_tree::recreate_tree(dir_text, recreate_tree::options{});
        // Three changes found again show that verify_tree only reported them and repaired nothing.
        // The first must be a.txt, the one file here whose bytes were overwritten.
        if (made.size() != 3 || made[0].what != recreate_tree::outcome::content_updated)
            return std::string("recreate's changes are not the three");
        std::string why = intact(dir);
        if (!why.empty()) return why;
        return joined(names_below(dir)) == "a.txt empty sub sub/big.bin sub/ro.txt " ? std::string()
                                                                                    : "left: " + joined(names_below(dir));
    });

    check("a read-only file with other bytes is replaced and stays read-only", [&] {
        ::SetFileAttributesW((dir / "sub" / "ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
        // Windows will not open a read-only file for writing, so the attribute is cleared around
        // this write and set again before recreation has to replace the file.
        std::ofstream(dir / "sub" / "ro.txt", std::ios::binary) << "other";
        ::SetFileAttributesW((dir / "sub" / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
        recreate_tree::recreate_tree(dir_text);
        return intact(dir);
    });

    check("stale temporaries a killed run left are removed", [&] {
        std::ofstream(dir / ".quennate-abc123", std::ios::binary) << "stale";
        // Gives the run a file to write as well as a stale temporary to clear.
        std::ofstream(dir / "a.txt", std::ios::binary) << "changed again";
        recreate_tree::recreate_tree(dir_text);
        if (fs::exists(dir / ".quennate-abc123")) return std::string("the stale temporary stayed");
        return intact(dir);
    });

    check("keep_existing leaves an existing file alone", [&] {
        std::ofstream(dir / "a.txt", std::ios::binary) << "mine";
        recreate_tree::options how;
        how.keep_existing = true;
        auto made = recreate_tree::recreate_tree(dir_text, how);
        if (!made.empty() || bytes_at(dir / "a.txt") != "mine") return std::string("the file was changed");
        // A run with default options puts a.txt back for the cases that follow.
        recreate_tree::recreate_tree(dir_text);
        return std::string();
    });

    check("remove_extra and backups are refused before anything", [&] {
        std::ofstream(dir / "a.txt", std::ios::binary) << "changed";
        // Each pass starts from fresh options and sets one of them, so each must be refused by
        // itself.
        for (int which = 0; which < 2; ++which) {
            recreate_tree::options how;
            if (which == 0) how.remove_extra = true;
            else how.backup_suffix = ".orig";
            try {
                recreate_tree::recreate_tree(dir_text, how);
                return std::string("not refused");
            } catch (const std::filesystem::filesystem_error &error) {
                // The message is compared so that an unrelated filesystem error does not pass for
                // the refusal.
                if (std::string(error.what()).find("not supported on Windows") == std::string::npos)
                    return std::string("other error: ") + error.what();
            }
        }
        // a.txt differs from the tree beforehand, so a run that began writing before it refused
        // would show here.
        if (bytes_at(dir / "a.txt") != "changed") return std::string("written before the refusal");
        recreate_tree::recreate_tree(dir_text);
        return std::string();
    });

    check("names Windows cannot hold are refused before anything is written", [&] {
        const fs::path bad = scratch / "bad";
        try {
            recreate_bad_names::recreate_tree(bad.u8string());
            return std::string("not refused");
        } catch (const std::filesystem::filesystem_error &error) {
            if (std::string(error.what()).find("Windows cannot hold the name") == std::string::npos)
                return std::string("other error: ") + error.what();
        }
        // Both units aim at the same path, so it must still be absent here for the second check to
        // mean anything.
        if (fs::exists(bad)) return std::string("something was written");
        try {
            recreate_case_twins::recreate_tree(bad.u8string());
            return std::string("names equal but for case not refused");
        } catch (const std::filesystem::filesystem_error &error) {
            if (std::string(error.what()).find("equal but for case") == std::string::npos)
                return std::string("other error: ") + error.what();
        }
        if (fs::exists(bad)) return std::string("something was written");
        return std::string();
    });

    check("a junction or link where a directory goes is never followed", [&] {
        // planted/sub: a link to outside, made by whoever runs this (the
        // suite makes a Unix one, which wine shows as a reparse point).
        const fs::path planted = scratch / "planted", outside = scratch / "outside";
        std::error_code error;
        // This call reports on the link itself and not its target, so a link already planted is
        // kept even if its target is missing. Otherwise one is made, and error stays clear unless
        // that fails.
        if (::GetFileAttributesW((planted / "sub").c_str()) == INVALID_FILE_ATTRIBUTES)
            fs::create_directory_symlink(outside, planted / "sub", error);
        // Making a link can need a privilege the user lacks, which says nothing about the unit, so
        // the case is skipped.
        if (error) return "skip: no directory link can be made here: " + error.message();
        try {
            recreate_tree::recreate_tree(planted.u8string());
            return std::string("not refused");
        } catch (const std::filesystem::filesystem_error &refused) {
            if (std::string(refused.what()).find("reparse point") == std::string::npos)
                return std::string("other error: ") + refused.what();
        }
        // The refusal alone is not enough: outside must exist and still be empty, which shows
        // nothing was written through the link before the throw.
        if (!fs::is_empty(outside)) return std::string("written through the link: ") + joined(names_below(outside));
        return std::string();
    });

    std::printf("%d failed\n", failures);
    return failures;
}
