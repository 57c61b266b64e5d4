// Outputs, all or nothing, on Windows: what atomic_file.cpp does with
// descriptors, flock and signals, done with handles, LockFileEx and a
// console control handler. A new file is a named temporary beside its
// target, opened without sharing (so that another run's sweep cannot remove
// it while it lives), renamed over the target through its own handle; the
// old file is moved aside first and put back should a later rename fail.
#include "generator.hpp"

#ifdef _WIN32

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "windows_support.hpp"

namespace quennate {

namespace {

constexpr std::size_t flush_threshold = 1 << 20;
// As on POSIX systems: this and six letters, which the walk leaves out.
constexpr char temporary_prefix[] = ".quennate-out-";
constexpr std::size_t temporary_letters = 6;

using windows::fail;
using windows::fail_last;
using windows::wide;

// ---- Names Ctrl-C must not leave behind ---------------------------------------

// The console's handler runs on a thread of its own: it takes this lock and
// keeps it, so that nothing is named, noted or renamed once it has begun,
// and ends the process.
std::recursive_mutex &noted_lock() {
    static std::recursive_mutex lock;
    return lock;
}

constexpr int removal_slot_count = 32;

struct removal_slot {
    bool used = false;
    std::wstring path;
};

removal_slot removal_slots[removal_slot_count];

// The temporaries this run holds open: opened without sharing, they cannot
// be removed by name, even by this process, so the handler marks each for
// deletion through its handle (done as the process ends and closes it).
HANDLE open_temporaries[removal_slot_count];

void hold_open(HANDLE file) {
    for (HANDLE &slot : open_temporaries)
        if (!slot) {
            slot = file;
            return;
        }
}

void let_go(HANDLE file) {
    for (HANDLE &slot : open_temporaries)
        if (slot == file) slot = nullptr;
}

void delete_when_closed(HANDLE file) {
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    ::SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
}

BOOL WINAPI remove_noted_names(DWORD) {
    noted_lock().lock();  // never given back: the process is ending
    for (HANDLE file : open_temporaries)
        if (file) delete_when_closed(file);
    for (removal_slot &slot : removal_slots)
        if (slot.used) {
            ::SetFileAttributesW(slot.path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(slot.path.c_str());
        }
    // Ends as the default handler would, with the status that says so
    // (wine's would end with 0, as if the run had succeeded).
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

// While a name is made and noted, and while the outputs are renamed one by
// one: a Ctrl-C meanwhile acts once they are all in place (or all put back).
class removing_signals_held {
public:
    removing_signals_held() : held_(noted_lock()) {}

private:
    std::lock_guard<std::recursive_mutex> held_;
};

std::string win32_error_text(DWORD error) {
    char text[32];
    std::snprintf(text, sizeof text, "Win32 error %lu", static_cast<unsigned long>(error));
    return text;
}

fs::path directory_of(const fs::path &target) {
    fs::path directory = target.parent_path();
    return directory.empty() ? fs::path(".") : directory;
}

// A fresh name: six letters from the time, the process and the attempt.
std::wstring temporary_name(unsigned attempt) {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    std::uint64_t bits = static_cast<std::uint64_t>(now.QuadPart) * 0x9e3779b97f4a7c15ull ^
                         (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 20) ^ (attempt * 0xff51afd7ed558ccdull);
    bits ^= bits >> 29;
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = temporary_prefix;
    for (std::size_t i = 0; i < temporary_letters; ++i, bits /= 62) name += letters[bits % 62];
    return wide(name);
}

fs::path temporary_path_beside(const fs::path &target, unsigned attempt) {
    return directory_of(target) / temporary_name(attempt);
}

// Positioned reads, so that comparing leaves the file's own offset alone.
bool read_at(HANDLE file, std::uint64_t at, unsigned char *into, DWORD wanted, DWORD &got) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    got = 0;
    return ::ReadFile(file, into, wanted, &got, &where) || ::GetLastError() == ERROR_HANDLE_EOF;
}

std::uint64_t size_of(HANDLE file) {
    LARGE_INTEGER size{};
    ::GetFileSizeEx(file, &size);
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool same_bytes(HANDLE a, HANDLE b, std::uint64_t size) {
    std::unique_ptr<unsigned char[]> bytes_a(new unsigned char[1 << 16]), bytes_b(new unsigned char[1 << 16]);
    for (std::uint64_t at = 0; at < size;) {
        DWORD got_a = 0, got_b = 0;
        if (!read_at(a, at, bytes_a.get(), 1 << 16, got_a) || !read_at(b, at, bytes_b.get(), 1 << 16, got_b))
            return false;
        if (got_a == 0 || got_a != got_b || std::memcmp(bytes_a.get(), bytes_b.get(), got_a) != 0) return false;
        at += got_a;
    }
    return true;
}

// Whether target already holds what file holds. A directory where target
// goes is an error, found before any output is put in place.
bool already_there(HANDLE file, const fs::path &target) {
    HANDLE existing = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (existing == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = ::GetFileInformationByHandle(existing, &info);
    bool directory = known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    bool same = known && !directory && size_of(existing) == size_of(file) &&
                same_bytes(file, existing, size_of(file));
    ::CloseHandle(existing);
    if (directory) fail("cannot replace, a directory stands there", target, EISDIR);
    return same;
}

bool exists_at(const fs::path &path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Removes a file, read-only or not; false with the error left in GetLastError.
bool remove_file(const fs::path &path) {
    if (::DeleteFileW(path.c_str())) return true;
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return false;
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (::DeleteFileW(path.c_str())) return true;
    DWORD error = ::GetLastError();
    ::SetFileAttributesW(path.c_str(), attributes);
    ::SetLastError(error);
    return false;
}

// Renames the open file over target in one step, through its handle.
bool rename_handle(HANDLE file, const fs::path &target) {
    fs::path whole = fs::absolute(target);
    const std::wstring &name = whole.native();
    std::size_t room = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[room]());
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.get());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    return ::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(room));
}

// The old file at a target about to be replaced, moved aside under a
// temporary name at the rename, so that a failed later rename can put it back.
struct kept_original {
    fs::path name;      // empty: there was no file to keep
    bool held = false;  // name holds the old file now
    noted_name noted;
};

kept_original keep_original(const fs::path &target) {
    kept_original kept;
    if (!exists_at(target)) return kept;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        fs::path name = temporary_path_beside(target, attempt);
        if (!exists_at(name)) {
            kept.name = name;
            return kept;
        }
    }
    fail("cannot replace (no free name for the old file)", target, EEXIST);
}

// 0, or the errno of what failed. An old file moved aside goes back should
// the rename fail.
int put_in_place(HANDLE file, const fs::path &target, kept_original &kept) {
    if (!kept.name.empty()) {
        if (!::MoveFileExW(target.c_str(), kept.name.c_str(), 0)) return windows::errno_of(::GetLastError());
        kept.held = true;
        kept.noted = noted_name(text_of(kept.name));
    }
    if (rename_handle(file, target)) return 0;
    int error = windows::errno_of(::GetLastError());
    if (kept.held && ::MoveFileExW(kept.name.c_str(), target.c_str(), 0)) {
        kept.held = false;
        kept.noted.forget();
    }
    return error;
}

// Undoes the first done replacements, newest first; returns what could not
// be put back, for the message (empty when all could).
std::string put_back(const std::vector<fs::path> &targets, std::vector<kept_original> &originals,
                     std::size_t done) {
    std::string trouble;
    auto note = [&](const std::string &text) { trouble += (trouble.empty() ? "" : "; ") + text; };
    for (std::size_t i = done; i-- > 0;) {
        kept_original &kept = originals[i];
        if (kept.name.empty()) {
            if (!remove_file(targets[i]))
                note("the new " + text_of(targets[i]) + " could not be removed (DeleteFileW): " +
                     win32_error_text(::GetLastError()));
        } else if (::MoveFileExW(kept.name.c_str(), targets[i].c_str(), MOVEFILE_REPLACE_EXISTING)) {
            kept.held = false;
            kept.noted.forget();
        } else {
            note("the old " + text_of(targets[i]) + " is kept as " + text_of(kept.name) + " (MoveFileExW): " +
                 win32_error_text(::GetLastError()));
            kept.noted.forget();
        }
    }
    return trouble;
}

HANDLE handle_of(void *handle) { return static_cast<HANDLE>(handle); }

}  // namespace

noted_name::noted_name(const std::string &path) {
    removing_signals_held held;
    for (int i = 0; i < removal_slot_count; ++i) {
        removal_slot &slot = removal_slots[i];
        if (slot.used) continue;
        slot.path = path_from_text(path).native();
        slot.used = true;
        slot_ = i;
        return;
    }
    fail("cannot note a temporary file's name: too many at once", path_from_text(path), EMFILE);
}

noted_name &noted_name::operator=(noted_name &&other) noexcept {
    if (this != &other) {
        forget();
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

void noted_name::forget() {
    if (slot_ < 0) return;
    removing_signals_held held;
    removal_slots[slot_].used = false;
    slot_ = -1;
}

bool is_own_temporary(std::string_view name) {
    std::string_view prefix = temporary_prefix;
    return name.size() == prefix.size() + temporary_letters && name.substr(0, prefix.size()) == prefix;
}

void remove_temporaries_on_signals() { ::SetConsoleCtrlHandler(remove_noted_names, TRUE); }

// A live run's temporary is open without sharing, so it cannot be removed:
// what can be is one a killed run left.
void remove_stale_temporaries(const fs::path &directory, const warning_callback &warn) {
    WIN32_FIND_DATAW found;
    std::wstring pattern = (directory / (std::string(temporary_prefix) + "*")).native();
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;  // none; or writing there fails next, and says why
    std::vector<std::wstring> stale;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (is_own_temporary(windows::utf8(found.cFileName))) stale.emplace_back(found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    for (const std::wstring &name : stale) {
        fs::path path = directory / name;
        if (::DeleteFileW(path.c_str())) continue;
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) continue;
        warn("cannot remove a stale temporary file (DeleteFileW): " + win32_error_text(error) + ": " + text_of(path));
    }
}

directory_lock::directory_lock(const fs::path &directory) : path_(text_of(directory / lock_file_name)) {
    const fs::path path = path_from_text(path_);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = ::GetLastError();
            // The run before removes it while still open: refused until closed.
            if (error == ERROR_ACCESS_DENIED && exists_at(path) && attempt < 999) {
                ::Sleep(1);
                continue;
            }
            fail("cannot lock the output directory (CreateFileW)", path, windows::errno_of(error));
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            ::CloseHandle(file);
            fail("cannot lock the output directory, the lock file is not a regular file", path, EINVAL);
        }
        OVERLAPPED whole{};
        if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            DWORD error = ::GetLastError();
            ::CloseHandle(file);
            // A filesystem without locks: the runs go unordered, as without one.
            if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
                ::DeleteFileW(path.c_str());
                return;
            }
            fail("cannot lock the output directory (LockFileEx)", path, windows::errno_of(error));
        }
        // The run before may have removed it while this one waited.
        FILE_STANDARD_INFO standard{};
        if (::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
            standard.DeletePending) {
            ::CloseHandle(file);
            continue;
        }
        handle_ = file;
        noted_ = noted_name(path_);
        return;
    }
    fail("cannot lock the output directory: the lock file keeps changing", path, EAGAIN);
}

// Removed while still held (every run opens it shared for deletion), so
// that whoever waits on it sees it gone and takes the next one.
directory_lock::~directory_lock() {
    noted_.forget();
    if (!handle_) return;
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(handle_of(handle_), FileDispositionInfo, &gone, sizeof gone))
        ::DeleteFileW(path_from_text(path_).c_str());
    ::CloseHandle(handle_of(handle_));
}

pending_file::pending_file(fs::path target) : target_(std::move(target)) {
    buffer_.reserve(flush_threshold + piece_limit + 64);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        fs::path name = temporary_path_beside(target_, attempt);
        removing_signals_held held;  // no Ctrl-C between the name made and noted
        HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = ::GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            fail("cannot create a temporary file for the output (CreateFileW)", target_, windows::errno_of(error));
        }
        handle_ = file;
        named_ = text_of(name);
        try {
            hold_open(file);
            noted_ = noted_name(named_);
        } catch (...) {
            let_go(file);
            ::CloseHandle(file);
            ::DeleteFileW(name.c_str());
            handle_ = nullptr;
            throw;
        }
        return;
    }
    fail("cannot create a temporary file for the output (no free name)", target_, EEXIST);
}

// Only on the way out of a failed run, or for an output already in place:
// the temporary goes.
pending_file::~pending_file() {
    if (handle_) {
        removing_signals_held held;
        let_go(handle_of(handle_));
        ::CloseHandle(handle_of(handle_));
    }
    if (!named_.empty()) ::DeleteFileW(path_from_text(named_).c_str());
}

void pending_file::put(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= flush_threshold) flush();
}

text_sink pending_file::sink() {
    return [this](std::string_view text) { put(text); };
}

void pending_file::flush() {
    const char *at = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
        DWORD wrote = 0;
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
        if (!::WriteFile(handle_of(handle_), at, piece, &wrote, nullptr)) fail_last("cannot write (WriteFile)", target_);
        at += wrote;
        left -= wrote;
    }
    buffer_.clear();
}

void pending_file::finish() { flush(); }

// As on POSIX systems, in passes: compare, find a name for each old file,
// and only then the renames; should one fail, the targets already replaced
// get their old files back.
void publish_all(const std::vector<pending_file *> &files) {
    std::vector<pending_file *> changed;
    for (pending_file *file : files)
        if (!already_there(handle_of(file->handle_), file->target_)) changed.push_back(file);
    std::vector<fs::path> targets;
    std::vector<kept_original> originals;
    targets.reserve(changed.size());
    originals.reserve(changed.size());
    for (pending_file *file : changed) {
        targets.push_back(file->target_);
        originals.push_back(keep_original(file->target_));
    }
    {
        removing_signals_held held;
        for (std::size_t i = 0; i < changed.size(); ++i) {
            int error = put_in_place(handle_of(changed[i]->handle_), targets[i], originals[i]);
            if (error != 0) {
                std::string trouble = put_back(targets, originals, i);
                std::string what = "cannot replace (rename)";
                if (!trouble.empty()) what += " (" + trouble + ")";
                fail(what, targets[i], error);
            }
            // Closed now, so that a later failure can put the old file back over it.
            let_go(handle_of(changed[i]->handle_));
            ::CloseHandle(handle_of(changed[i]->handle_));
            changed[i]->handle_ = nullptr;
            changed[i]->named_.clear();
            changed[i]->noted_.forget();
        }
    }
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (originals[i].held && !remove_file(originals[i].name))
            fail_last("cannot remove the old file (DeleteFileW)", originals[i].name);
        originals[i].held = false;
        originals[i].noted.forget();
    }
}

}  // namespace quennate

#endif
