// Reading below the input on Windows: what open_directory.cpp does with
// descriptors, done with handles and wide paths. A reparse point (a
// symbolic link, a junction) is looked at as a link, as lstat shows one: a
// link to a file is embedded as that file, anything else is skipped with a
// warning, and no directory is entered through one. Permission bits are
// made from the read-only attribute (0444 or 0644; a directory 0755), there
// being no others to read.
#include "generator.hpp"

#ifdef _WIN32

#include <cerrno>
#include <string>
#include <system_error>

#include "windows_support.hpp"

namespace quennate {

namespace {

using windows::fail;
using windows::fail_last;
using windows::set_errno;
using windows::wide;

constexpr unsigned read_only_bits = 0444, writable_bits = 0644, directory_bits = 0755;

[[noreturn]] void cannot_read_directory(const fs::path &path, int error, const char *call) {
    fail(std::string("cannot read directory (") + call + ")", path, error);
}

unsigned bits_of(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return directory_bits;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? read_only_bits : writable_bits;
}

fs::file_type type_of(DWORD attributes, bool followed) {
    if (!followed && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return fs::file_type::symlink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fs::file_type::directory;
    return fs::file_type::regular;
}

// The status through an open handle: what stands at the name, or what its
// link leads to when opened through it.
bool status_of_handle(HANDLE handle, node_status &status, bool followed) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return set_errno();
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        status.type = fs::file_type::character;
    } else {
        status.type = type_of(info.dwFileAttributes, followed);
    }
    status.size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (status.type == fs::file_type::directory) status.size = 0;
    status.permissions = bits_of(info.dwFileAttributes);
    windows::unix_time_of(info.ftLastWriteTime, status.mtime_seconds, status.mtime_nanoseconds);
    status.device = info.dwVolumeSerialNumber;
    status.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status.links = info.nNumberOfLinks;
    return true;
}

// path's status, a reparse point followed or looked at itself.
bool status_of_path(const std::wstring &path, node_status &status, bool follow) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        // A link that leads nowhere may not open even as itself (wine):
        // its attributes still say what it is.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!follow && ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            status = node_status{};
            status.type = fs::file_type::symlink;
            status.permissions = 0777;
            windows::unix_time_of(data.ftLastWriteTime, status.mtime_seconds, status.mtime_nanoseconds);
            return true;
        }
        // A link whose target is missing, or loops, says so only on the way.
        if (follow && error == ERROR_CANT_RESOLVE_FILENAME) {
            errno = ELOOP;
            return false;
        }
        errno = windows::errno_of(error);
        return false;
    }
    bool found = status_of_handle(handle, status, follow);
    ::CloseHandle(handle);
    if (!found || follow) return found;
    // Some systems (wine among them) tell a reparse point on the path alone.
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        status.type = fs::file_type::symlink;
    return true;
}

// A directory held open, not shared for deletion: it cannot be renamed or
// removed while its children are read. Not through a reparse point unless
// follow (the input itself, the caller's).
HANDLE open_held_directory(const fs::path &path, bool follow) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) cannot_read_directory(path, windows::errno_of(::GetLastError()), "CreateFileW");
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) {
        int error = windows::errno_of(::GetLastError());
        ::CloseHandle(handle);
        cannot_read_directory(path, error, "GetFileInformationByHandle");
    }
    DWORD on_path = ::GetFileAttributesW(path.c_str());
    bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                   (on_path != INVALID_FILE_ATTRIBUTES && (on_path & FILE_ATTRIBUTE_REPARSE_POINT));
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (!follow && reparse)) {
        ::CloseHandle(handle);
        cannot_read_directory(path, reparse ? ELOOP : ENOTDIR, "CreateFileW");
    }
    return handle;
}

}  // namespace

bool status_at(const fs::path &path, node_status &status, bool follow) {
    return status_of_path(path.native(), status, follow);
}

int make_directory(const fs::path &path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return 0;
    return windows::errno_of(::GetLastError());
}

fs::path path_from_text(const std::string &text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string text_of(const fs::path &path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string generic_text_of(const fs::path &path) {
    std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

fs::path child_path(const fs::path &where, const std::string &name) { return where / path_from_text(name); }

input_file::input_file(const fs::path &source) : source_(source) {
    HANDLE handle = ::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail_last("cannot read (CreateFileW)", source);
    node_status status;
    if (!status_of_handle(handle, status, true)) {
        int error = errno;
        ::CloseHandle(handle);
        fail("cannot read (GetFileInformationByHandle)", source, error);
    }
    if (status.type != fs::file_type::regular) {
        ::CloseHandle(handle);
        fail("no longer a regular file", source, EINVAL);
    }
    handle_ = handle;
}

input_file::~input_file() { ::CloseHandle(static_cast<HANDLE>(handle_)); }

std::size_t input_file::read_some(unsigned char *into, std::size_t wanted) {
    DWORD got = 0;
    DWORD asked = static_cast<DWORD>(std::min<std::size_t>(wanted, 1u << 30));
    if (!::ReadFile(static_cast<HANDLE>(handle_), into, asked, &got, nullptr)) fail_last("cannot read (ReadFile)", source_);
    return got;
}

bool input_file::goes_on() {
    unsigned char beyond[4096];
    DWORD got = 0;
    if (!::ReadFile(static_cast<HANDLE>(handle_), beyond, sizeof beyond, &got, nullptr)) return true;
    return got != 0;
}

open_directory::open_directory(const fs::path &path) : open_directory(open_held_directory(path, true), path) {}

open_directory::open_directory(void *handle, fs::path path) : handle_(handle), path_(std::move(path)) {}

open_directory::~open_directory() {
    if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
}

std::vector<std::string> open_directory::names() {
    std::wstring pattern = (path_ / L"*").native();
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    std::vector<std::string> names;
    if (search == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // not even "." (a drive's root)
        cannot_read_directory(path_, windows::errno_of(::GetLastError()), "FindFirstFileExW");
    }
    do {
        std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(windows::utf8(name));
    } while (::FindNextFileW(search, &found));
    DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) cannot_read_directory(path_, windows::errno_of(error), "FindNextFileW");
    return names;
}

bool open_directory::look_at(const std::string &name, node_status &status, bool follow) const {
    return status_of_path(child_path(path_, name).native(), status, follow);
}

bool open_directory::link_target(const std::string &, std::string &) const {
    errno = ENOSYS;  // links as links are not read on Windows (no --symlinks there)
    return false;
}

void open_directory::descend(const std::string &name, const std::function<void(open_directory &)> &visit) {
    fs::path child_at = child_path(path_, name);
    open_directory child(open_held_directory(child_at, false), child_at);
    visit(child);
}

}  // namespace quennate

#endif
