// The walk on Windows, in place of the POSIX parts: the same operations
// (unit_api.hpp) over the same table, on the few Win32 primitives it needs.
//
//   - Names Windows cannot hold (a reserved device name with any extension,
//     <>:"|?*\ or a control character, a trailing dot or space, two names
//     equal but for case in one directory) are refused before anything is
//     looked at, naming the entry.
//   - Each directory below dir is opened without following a reparse point
//     (FILE_FLAG_OPEN_REPARSE_POINT) and refused if it is one (a symbolic
//     link or a junction); it stays open, without FILE_SHARE_DELETE, while
//     its files are done, so that nobody can rename or remove it and put
//     something else at the path in the meantime. Paths go to the system
//     whole, with the \\?\ prefix, so it neither trims nor reinterprets them.
//   - A file is written to a temporary beside it (".quennate-" and six
//     letters), opened without sharing, filled, flushed when durable, given
//     its attribute, and renamed over the name through its own handle,
//     replacing what was there (a file symbolic link included, which is
//     replaced, not followed). Nothing is left on a failure; a sweep removes
//     a killed run's temporaries, which a live run's open handle keeps safe.
//   - Permission bits: the owner-write bit is the read-only attribute (clear
//     when the bit is set); the other bits have no place and are neither
//     set nor compared. A file is intact when its bytes and that attribute
//     are as recorded.
//   - Not here: remove_extra (refused before anything is done), directories
//     flushed by a durable walk (the filesystem journals its names), and a
//     reparse point where a directory or a file goes is an error rather than
//     replaced, except a file symbolic link at a file's place.
#ifndef QUENNATE_RUNTIME_WINDOWS_WALK_HPP
#define QUENNATE_RUNTIME_WINDOWS_WALK_HPP

#include <algorithm>     // sort, for names equal but for case
#include <cerrno>        // EINVAL and the like for the errors raised
#include <cstddef>       // std::size_t
#include <cstdio>        // fwrite, fflush: the lines
#include <cstring>       // strlen, memcmp
#include <filesystem>    // std::filesystem::filesystem_error, the errors units raise
#include <string>        // paths, read's content, the change records
#include <string_view>   // read's path
#include <system_error>  // the errors' codes
#include <utility>       // std::pair
#include <vector>        // a file's bytes, the names checked

#include "content.hpp"
#include "entry_bytes.hpp"
#include "fnv1a.hpp"
#include "path_index.hpp"
#include "platform.hpp"
#include "stored_table.hpp"
#include "quoted_name.hpp"
#include "unit_api.hpp"

namespace quennate_runtime {
namespace {

namespace fs = std::filesystem;

// UTF-8, as the table and the caller's strings hold paths, as Windows takes
// them; an invalid sequence gives an empty string.
inline std::wstring wide(const std::string &text) {
    if (text.empty()) return std::wstring();
    int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &out[0],
                          length);
    return out;
}

[[noreturn]] inline void fail(const char *what, std::string path, int error) {
    throw fs::filesystem_error(what, fs::path(wide(path)), std::error_code(error, std::generic_category()));
}

// Raises "<doing>: <call> failed" with the Windows error GetLastError gave.
[[noreturn]] inline void fail_win32(const char *doing, const char *call, const std::string &path,
                                    unsigned long error) {
    std::string what(doing);
    what.append(": ").append(call).append(" failed");
    throw fs::filesystem_error(what, fs::path(wide(path)),
                               std::error_code(static_cast<int>(error), std::system_category()));
}

inline std::string joined(const std::string &dir, const std::string &relative) {
    if (dir.empty() || dir[dir.size() - 1] == '/' || dir[dir.size() - 1] == '\\') return dir + relative;
    return dir + "/" + relative;
}

// A handle, closed when it goes.
struct handle {
    HANDLE value = INVALID_HANDLE_VALUE;
    handle() = default;
    explicit handle(HANDLE opened) : value(opened) {}
    handle(handle &&other) noexcept : value(other.value) { other.value = INVALID_HANDLE_VALUE; }
    handle &operator=(handle &&other) noexcept {
        if (this != &other) {
            reset();
            value = other.value;
            other.value = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    ~handle() { reset(); }
    bool is_open() const { return value != INVALID_HANDLE_VALUE; }
    void reset() {
        if (is_open()) ::CloseHandle(value);
        value = INVALID_HANDLE_VALUE;
    }
};

// ---- Names Windows cannot hold ------------------------------------------

inline bool is_reserved_device_name(const std::string &name) {
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem[stem.size() - 1] == ' ') stem.resize(stem.size() - 1);
    for (char &c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// Why Windows cannot hold the component name, or null when it can.
inline const char *why_not_a_windows_name(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return "an empty, \".\" or \"..\" component";
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20) return "a control character";
        if (std::strchr("<>:\"|?*\\", c)) return "one of <>:\"|?*\\";
    }
    char last = name[name.size() - 1];
    if (last == '.' || last == ' ') return "a trailing dot or space";
    if (is_reserved_device_name(name)) return "a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
    return nullptr;
}

// A path with its letters folded as the filesystem compares names.
inline std::wstring folded(const std::string &path) {
    std::wstring text = wide(path);
    if (!text.empty()) ::CharUpperBuffW(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

// Every entry's path and every directory leading to one: each component a
// name Windows holds, and no two of them equal but for case. Refused before
// anything is looked at.
inline void check_windows_names(const stored_table &table, const std::string &dir) {
    std::vector<std::pair<std::wstring, std::string>> paths;
    for (std::size_t i = 0; i < table.count; ++i) {
        std::string path(path_of(table, i));
        if (wide(path).empty()) fail("cannot recreate: the entry's path is not valid UTF-8", joined(dir, path), EINVAL);
        for (std::size_t begin = 0; begin <= path.size();) {
            std::size_t end = path.find('/', begin);
            if (end == std::string::npos) end = path.size();
            std::string name = path.substr(begin, end - begin);
            if (const char *why = why_not_a_windows_name(name)) {
                std::string what = "cannot recreate: Windows cannot hold the name: " + std::string(why);
                fail(what.c_str(), joined(dir, path.substr(0, end)), EINVAL);
            }
            paths.emplace_back(folded(path.substr(0, end)), path.substr(0, end));
            begin = end + 1;
        }
    }
    std::sort(paths.begin(), paths.end());
    for (std::size_t i = 1; i < paths.size(); ++i)
        if (paths[i].first == paths[i - 1].first && paths[i].second != paths[i - 1].second)
            fail(("cannot recreate: Windows cannot hold two names equal but for case: \"" + paths[i - 1].second +
                  "\" and this")
                     .c_str(),
                 joined(dir, paths[i].second), EINVAL);
}

// ---- Paths and directories -----------------------------------------------

// dir as the system takes it whole: absolute, with backslashes and the
// \\?\ prefix (\\?\UNC\ for a share).
inline std::wstring whole_path(const std::string &dir) {
    std::wstring given = wide(dir.empty() ? std::string(".") : dir);
    for (wchar_t &c : given)
        if (c == L'/') c = L'\\';
    if (given.compare(0, 4, L"\\\\?\\") == 0) return given;
    DWORD length = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (length == 0) fail_win32("cannot open the directory", "GetFullPathNameW", dir, ::GetLastError());
    std::wstring full(length, L'\0');
    length = ::GetFullPathNameW(given.c_str(), length, &full[0], nullptr);
    full.resize(length);
    while (full.size() > 3 && full[full.size() - 1] == L'\\') full.resize(full.size() - 1);
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

inline bool is_missing_error(unsigned long error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// What stands at a path, not followed.
struct standing {
    bool exists = false;
    unsigned long attributes = 0;
    bool is_directory() const { return exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    bool is_reparse_point() const { return exists && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

// Opens what stands at path without following a reparse point; the handle
// is closed (not open) where nothing is there. Sharing: read and write, and
// delete where share_delete.
inline handle open_not_followed(const std::wstring &path, unsigned long access, bool share_delete,
                                standing &seen, unsigned long &error) {
    unsigned long share = FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0u);
    handle opened(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    seen = standing();
    error = opened.is_open() ? 0 : ::GetLastError();
    if (!opened.is_open()) return opened;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(opened.value, &information)) {
        error = ::GetLastError();
        opened.reset();
        return opened;
    }
    seen.exists = true;
    seen.attributes = information.dwFileAttributes;
    // Asked by the path too: wine opens a Unix symbolic link through to its
    // target but tells by the path what it is.
    unsigned long by_path = ::GetFileAttributesW(path.c_str());
    if (by_path != INVALID_FILE_ATTRIBUTES) seen.attributes |= by_path & FILE_ATTRIBUTE_REPARSE_POINT;
    return opened;
}

// dir and the directories below it that lead to the entry being done, each
// held open without FILE_SHARE_DELETE while the chain stands.
struct directory_chain {
    std::string dir;
    std::wstring root;             // dir, whole
    std::vector<std::string> names;  // the components entered, below dir
    std::vector<handle> held;      // dir's and each entered one's
    bool root_missing = false;     // known missing: verification looks no further
};

inline std::wstring path_in(const directory_chain &chain, std::size_t depth) {
    std::wstring path = chain.root;
    for (std::size_t i = 0; i < depth; ++i) path += L"\\" + wide(chain.names[i]);
    return path;
}

inline std::string text_in(const directory_chain &chain, std::size_t depth) {
    std::string path = chain.dir;
    for (std::size_t i = 0; i < depth; ++i) path = joined(path, chain.names[i]);
    return path;
}

// Makes the directory at path (whole) and those missing above it.
inline void make_directories(const std::wstring &path, const std::string &dir) {
    if (::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return;
    unsigned long error = ::GetLastError();
    std::size_t slash = path.rfind(L'\\');
    // Not above the volume: "\\?\C:" or "\\?\UNC\server\share".
    if (error == ERROR_PATH_NOT_FOUND && slash != std::wstring::npos && slash > 7) {
        make_directories(path.substr(0, slash), dir);
        if (::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return;
        error = ::GetLastError();
    }
    fail_win32("cannot create the directory", "CreateDirectoryW", dir, error);
}

// Opens dir, made with its parents where create asks; false where it is
// missing and not to be made.
inline bool open_root(directory_chain &chain, bool create) {
    if (!chain.held.empty()) return true;
    standing seen;
    unsigned long error = 0;
    // dir itself is the caller's: a link there is followed, as given.
    handle root(::CreateFileW(chain.root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!root.is_open() && is_missing_error(error = ::GetLastError())) {
        if (!create) {
            chain.root_missing = true;
            return false;
        }
        make_directories(chain.root, chain.dir);
        root = handle(::CreateFileW(chain.root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!root.is_open()) error = ::GetLastError();
    }
    if (!root.is_open()) fail_win32("cannot open the directory", "CreateFileW", chain.dir, error);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(root.value, &information))
        fail_win32("cannot open the directory", "GetFileInformationByHandle", chain.dir, ::GetLastError());
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        fail("cannot open the directory: a file stands there", chain.dir, ENOTDIR);
    chain.root_missing = false;
    chain.held.push_back(std::move(root));
    return true;
}

// Enters the directories of the components in names (an entry's, all but
// its last), making them where create asks; the ones the chain holds
// already and shares with names stay held. False where one is missing and
// not to be made. A reparse point or a file where a directory goes is an
// error naming it.
inline bool enter(directory_chain &chain, const std::vector<std::string> &names, bool create) {
    if (!open_root(chain, create)) return false;
    std::size_t kept = 0;
    while (kept < chain.names.size() && kept < names.size() && chain.names[kept] == names[kept]) ++kept;
    chain.names.resize(kept);
    chain.held.resize(kept + 1);
    for (std::size_t depth = kept; depth < names.size(); ++depth) {
        chain.names.push_back(names[depth]);
        std::wstring path = path_in(chain, depth + 1);
        standing seen;
        unsigned long error = 0;
        handle opened = open_not_followed(path, FILE_READ_ATTRIBUTES, false, seen, error);
        if (!opened.is_open() && is_missing_error(error)) {
            if (!create) {
                chain.names.pop_back();
                return false;
            }
            if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
                fail_win32("cannot create the directory", "CreateDirectoryW", text_in(chain, depth + 1),
                           ::GetLastError());
            opened = open_not_followed(path, FILE_READ_ATTRIBUTES, false, seen, error);
        }
        if (!opened.is_open())
            fail_win32("cannot open the directory", "CreateFileW", text_in(chain, depth + 1), error);
        if (seen.is_reparse_point())
            fail("cannot enter the directory: a reparse point (a link or a junction) stands there, "
                 "which is never followed",
                 text_in(chain, depth + 1), ELOOP);
        if (!seen.is_directory())
            fail("cannot enter the directory: a file stands there", text_in(chain, depth + 1), ENOTDIR);
        chain.held.push_back(std::move(opened));
    }
    return true;
}

inline std::vector<std::string> components_of(const std::string &path) {
    std::vector<std::string> names;
    for (std::size_t begin = 0; begin <= path.size();) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        names.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return names;
}

// ---- Lines and change records --------------------------------------------

enum class change_kind { created, content_updated, permissions_updated, removed };

struct walk_options {
    bool print = true;
    bool keep_existing = false;
    bool remove_extra = false;
    bool durable = false;
    const char *backup_suffix = nullptr;
    std::string *changes = nullptr;
};

// [quennate] "NAME": OUTCOME, the name escaped as the POSIX walk escapes it,
// written whole.
inline void report(const std::string &name, const char *outcome, bool would_be) {
    std::string line = "[quennate] \"";
    char piece[4];
    for (char c : name) line.append(piece, escaped_character(c, piece));
    line.append("\": ");
    if (would_be) line.append("would be ");
    line.append(outcome).append("\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

inline void note_change(const walk_options &how, const std::string &path, change_kind what, const char *outcome,
                        bool would_be) {
    if (how.changes) {
        how.changes->append(1, static_cast<char>(what));
        how.changes->append(path.c_str(), path.size() + 1);
    }
    if (how.print) report(how.changes ? path : path.substr(path.rfind('/') + 1), outcome, would_be);
}

// ---- Files ---------------------------------------------------------------

enum class walk_mode { recreate, verify };
enum class found { same, missing, other_content, other_permissions, link };

inline bool read_only_for(mode_t permissions) { return (permissions & 0200u) == 0; }

// The entry's bytes, checked against the record.
inline std::vector<unsigned char> bytes_of(const content &expected, const std::string &path) {
    std::vector<unsigned char> bytes(expected.size);
    bytes.resize(decode_into(expected, bytes.data()));
    bytes_seen seen(expected);
    seen.add(bytes.data(), bytes.size());
    if (!seen.as_recorded(expected))
        fail("cannot write the file: the unit's stored bytes for it are not those it was generated with "
             "(was its data file changed since?)",
             path, EIO);
    return bytes;
}

// Whether the open file holds exactly bytes.
inline bool holds(HANDLE file, const std::vector<unsigned char> &bytes, const std::string &path) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) fail_win32("cannot read the file", "GetFileSizeEx", path, ::GetLastError());
    if (static_cast<unsigned long long>(size.QuadPart) != bytes.size()) return false;
    std::vector<unsigned char> piece(1 << 16);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        if (!::ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr))
            fail_win32("cannot read the file", "ReadFile", path, ::GetLastError());
        if (got == 0) return false;
        if (got > bytes.size() - done || std::memcmp(piece.data(), bytes.data() + done, got) != 0) return false;
        done += got;
    }
    return true;
}

// Sets or clears the read-only attribute through an open handle.
inline bool set_read_only(HANDLE file, unsigned long attributes, bool read_only) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return false;
    unsigned long wanted = read_only ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
    wanted &= ~static_cast<unsigned long>(FILE_ATTRIBUTE_DIRECTORY);
    basic.FileAttributes = wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
    return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Renames the open file to target in one step, replacing what is there.
inline bool rename_handle(HANDLE file, const std::wstring &target) {
    std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> room(bytes);
    FILE_RENAME_INFO *rename = reinterpret_cast<FILE_RENAME_INFO *>(room.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
    return ::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(bytes)) != 0;
}

constexpr const char unit_temporary_prefix[] = ".quennate-";

// A temporary name beside the file: the prefix and six letters.
inline std::wstring temporary_path(const std::wstring &directory, unsigned attempt) {
    unsigned long long seed[3] = {::GetTickCount64(), current_process(), attempt};
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    seed[0] ^= static_cast<unsigned long long>(now.QuadPart) << 20;
    std::uint64_t bits = fnv1a_64(seed, sizeof seed);
    const wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";  // the case-blind filesystem's 36
    std::wstring name = directory + L"\\" + wide(unit_temporary_prefix);
    for (int i = 0; i < 6; ++i, bits /= 36) name.append(1, letters[bits % 36]);
    return name;
}

// Removes the temporaries a killed run left in the directory: a live run
// holds its own open without sharing, so that it cannot be removed.
inline void remove_stale_temporaries(const std::wstring &directory) {
    WIN32_FIND_DATAW item{};
    std::wstring pattern = directory + L"\\" + wide(unit_temporary_prefix) + L"*";
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &item);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = item.cFileName;
        if (name.size() != std::strlen(unit_temporary_prefix) + 6) continue;
        if (item.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        ::DeleteFileW((directory + L"\\" + name).c_str());  // refused while held, or another user's: kept
    } while (::FindNextFileW(search, &item));
    ::FindClose(search);
}

// Writes the file anew: a temporary filled, flushed where durable, given its
// attribute, then renamed over the name. On a failure the temporary goes.
inline void write_file(const std::wstring &directory, const std::wstring &target, const standing &there,
                       handle &existing, const std::vector<unsigned char> &bytes, mode_t permissions,
                       const std::string &path, const walk_options &how) {
    handle temporary;
    std::wstring temporary_name;
    for (unsigned attempt = 0; attempt < 100 && !temporary.is_open(); ++attempt) {
        temporary_name = temporary_path(directory, attempt);
        temporary = handle(::CreateFileW(temporary_name.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES |
                                             FILE_WRITE_ATTRIBUTES,
                                         0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!temporary.is_open() && ::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (!temporary.is_open())
        fail_win32("cannot create a temporary file in the file's directory", "CreateFileW", path, ::GetLastError());
    const char *failure = nullptr, *call = nullptr;
    unsigned long error = 0;
    for (std::size_t done = 0; !failure && done < bytes.size();) {
        DWORD piece = static_cast<DWORD>(bytes.size() - done > (1u << 20) ? (1u << 20) : bytes.size() - done);
        DWORD written = 0;
        if (!::WriteFile(temporary.value, bytes.data() + done, piece, &written, nullptr) || written == 0) {
            failure = "cannot write the file";
            call = "WriteFile";
        }
        done += written;
    }
    if (!failure && how.durable && !::FlushFileBuffers(temporary.value)) {
        failure = "cannot flush the file to the disk";
        call = "FlushFileBuffers";
    }
    if (!failure && read_only_for(permissions) && !set_read_only(temporary.value, 0, true)) {
        failure = "cannot set the file's read-only attribute";
        call = "SetFileInformationByHandle";
    }
    // A read-only file cannot be replaced: its attribute goes first. Nor
    // can a file still open here, with whatever sharing.
    if (!failure && existing.is_open() && (there.attributes & FILE_ATTRIBUTE_READONLY) &&
        !set_read_only(existing.value, there.attributes, false)) {
        failure = "cannot replace the read-only file";
        call = "SetFileInformationByHandle";
    }
    existing.reset();
    if (!failure && !rename_handle(temporary.value, target)) {
        failure = there.is_reparse_point() ? "cannot replace the symbolic link with the file"
                                           : "cannot put the new file in place";
        call = "SetFileInformationByHandle";
    }
    if (failure) {
        error = ::GetLastError();
        if (read_only_for(permissions)) set_read_only(temporary.value, 0, false);
        FILE_DISPOSITION_INFO gone{};
        gone.DeleteFile = TRUE;
        if (!::SetFileInformationByHandle(temporary.value, FileDispositionInfo, &gone, sizeof gone)) {
            temporary.reset();
            ::DeleteFileW(temporary_name.c_str());
        }
        temporary.reset();
        fail_win32(failure, call, path, error);
    }
    if (how.durable && !::FlushFileBuffers(temporary.value))
        fail_win32("cannot flush the file to the disk", "FlushFileBuffers", path, ::GetLastError());
}

inline const char *outcome_of(found what) {
    if (what == found::missing) return "created";
    if (what == found::other_permissions) return "updated (permissions changed)";
    return "updated (hash changed)";
}

inline change_kind kind_of(found what) {
    if (what == found::missing) return change_kind::created;
    if (what == found::other_permissions) return change_kind::permissions_updated;
    return change_kind::content_updated;
}

// One file below dir: written when missing, a link or different in content,
// its attribute alone set when only it differs; true when it was (or would
// be) changed.
inline bool restore_file(directory_chain &chain, const std::string &relative, const content &expected,
                         walk_mode mode, const walk_options &how, std::vector<std::wstring> &swept) {
    const std::string path = joined(chain.dir, relative);
    std::vector<std::string> names = components_of(relative);
    std::string name = names.back();
    names.pop_back();
    found what = found::missing;
    standing there;
    handle existing;
    std::vector<unsigned char> bytes = bytes_of(expected, path);
    if (enter(chain, names, false)) {
        std::wstring target = path_in(chain, chain.names.size()) + L"\\" + wide(name);
        unsigned long error = 0;
        existing = open_not_followed(target, GENERIC_READ | FILE_WRITE_ATTRIBUTES, true, there, error);
        if (!existing.is_open() && error == ERROR_ACCESS_DENIED)
            existing = open_not_followed(target, GENERIC_READ, true, there, error);
        if (!existing.is_open() && !is_missing_error(error))
            fail_win32("cannot look at the file", "CreateFileW", path, error);
        if (there.is_reparse_point() && there.is_directory())
            fail("cannot write the file: a directory link or junction stands there, which is never followed",
                 path, EEXIST);
        if (there.is_directory()) fail("cannot write the file: a directory stands there", path, EISDIR);
        if (there.is_reparse_point())
            what = found::link;
        else if (there.exists && how.keep_existing)
            what = found::same;
        else if (there.exists && !holds(existing.value, bytes, path))
            what = found::other_content;
        else if (there.exists)
            what = ((there.attributes & FILE_ATTRIBUTE_READONLY) != 0) == read_only_for(expected.permissions)
                       ? found::same
                       : found::other_permissions;
    }
    if (what == found::same) return false;
    if (mode == walk_mode::recreate) {
        enter(chain, names, true);
        std::wstring directory = path_in(chain, chain.names.size());
        std::wstring target = directory + L"\\" + wide(name);
        if (what == found::other_permissions && set_read_only(existing.value, there.attributes,
                                                              read_only_for(expected.permissions))) {
            if (how.durable && !::FlushFileBuffers(existing.value) && ::GetLastError() != ERROR_ACCESS_DENIED)
                fail_win32("cannot flush the file to the disk", "FlushFileBuffers", path, ::GetLastError());
        } else {
            if (std::find(swept.begin(), swept.end(), directory) == swept.end()) {
                remove_stale_temporaries(directory);
                swept.push_back(directory);
            }
            write_file(directory, target, there, existing, bytes, expected.permissions, path, how);
        }
    }
    note_change(how, relative, kind_of(what), outcome_of(what), mode == walk_mode::verify);
    return true;
}

// A recorded empty directory: made, with its parents, when missing.
inline bool restore_directory(directory_chain &chain, const std::string &relative, walk_mode mode,
                              const walk_options &how) {
    std::vector<std::string> names = components_of(relative);
    if (enter(chain, names, false)) return false;
    if (mode == walk_mode::recreate) enter(chain, names, true);
    note_change(how, relative, change_kind::created, "created", mode == walk_mode::verify);
    return true;
}

inline bool restore_walk(const std::string &dir, const stored_table &entries, walk_mode mode,
                         const walk_options &how = walk_options()) {
    const stored_table table = opaque(entries);
    check_windows_names(table, dir);
    directory_chain chain;
    chain.dir = dir;
    chain.root = whole_path(dir);
    std::vector<std::wstring> swept;
    bool differed = false;
    try {
        for (std::size_t i = 0; i < table.count; ++i) {
            bool changed = is_directory_entry(table, i)
                               ? restore_directory(chain, path_of(table, i), mode, how)
                               : restore_file(chain, path_of(table, i), content_of(table, i), mode, how, swept);
            differed = differed || changed;
        }
    } catch (...) {
        std::fflush(stdout);
        throw;
    }
    return differed;
}

// ---- The unit API (unit_api.hpp) ---------------------------------------

bool recreate(const std::string &dir, const stored_table &table) {
    return restore_walk(dir, table, walk_mode::recreate);
}

bool verify(const std::string &dir, const stored_table &table) {
    return !restore_walk(dir, table, walk_mode::verify);
}

void walk(const std::string &dir, const stored_table &table, const quennate_api::options &how, bool verifying,
          std::string &noted) {
    if (dir.empty()) fail("cannot open the directory: its path is empty", dir, ENOENT);
    if (how.remove_extra)
        fail("cannot remove what the unit does not hold: not supported on Windows", dir, ENOSYS);
    if (how.backup_suffix && how.backup_suffix[0])
        fail("cannot keep backups: not supported on Windows", dir, ENOSYS);
    if (how.backup_suffix && !how.backup_suffix[0])
        fail("cannot recreate: the backup suffix must be a non-empty name without \"/\"", dir, EINVAL);
    walk_options chosen;
    chosen.print = how.print;
    chosen.keep_existing = how.keep_existing;
    chosen.durable = how.durable;
    chosen.changes = &noted;
    restore_walk(dir, table, verifying ? walk_mode::verify : walk_mode::recreate, chosen);
}

}  // namespace
}  // namespace quennate_runtime

#endif
