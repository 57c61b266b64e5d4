// What the generator's Windows parts share: UTF-8 and wide text, and Win32
// errors told as the errno values the rest of the generator tests for.
#pragma once

#ifdef _WIN32

#include <cerrno>
#include <string>
#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "generator.hpp"

namespace quennate::windows {

// Two passes: the first call gets no buffer and only measures, the second fills a string of
// exactly that size. Empty text returns early because the API treats a length of zero as an error.
inline std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    // The length is passed explicitly since a string_view need not end in a NUL, so room counts no
    // terminator either. The cast to int limits the text to INT_MAX bytes.
    int room = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(room), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), room);
    return out;
}

inline std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    // For CP_UTF8 the last two arguments, default character and its flag, have to be null or the
    // call fails.
    int room = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                     nullptr, nullptr);
    std::string out(static_cast<std::size_t>(room), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), room, nullptr,
                          nullptr);
    return out;
}

// The errno a Win32 error stands for, as far as the generator tells them apart.
inline int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        // A file another process holds open or locked is thus indistinguishable from one whose
        // permissions deny access.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return ENOSYS;
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        default:
            // Unlisted codes, ERROR_SUCCESS included, end here, so the result is never 0.
            return EIO;
    }
}

// errno set from GetLastError(); false, for "return set_errno();".
inline bool set_errno() {
    // Call this straight after the failing API call, since a later one may overwrite the thread's
    // last error.
    errno = errno_of(::GetLastError());
    return false;
}

// error is an errno value, matching generic_category; a raw Win32 code goes through errno_of
// first, as in fail_last.
[[noreturn]] inline void fail(const std::string &what, const fs::path &path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] inline void fail_last(const std::string &what, const fs::path &path) {
    fail(what, path, errno_of(::GetLastError()));
}

// Seconds and nanoseconds since 1970 of a FILETIME (100 ns since 1601).
inline void unix_time_of(const FILETIME &time, std::int64_t &seconds, unsigned &nanoseconds) {
    constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000LL;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                                   time.dwLowDateTime) -
                         ticks_1601_to_1970;
    std::int64_t whole = ticks / 10000000;
    std::int64_t rest = ticks % 10000000;
    // Division truncates toward zero, so a time before 1970 can leave a negative rest; borrowing
    // one second keeps nanoseconds non-negative. One tick before 1970 gives whole 0 and rest -1,
    // which become -1 s and 999999900 ns.
    if (rest < 0) {
        rest += 10000000;
        --whole;
    }
    seconds = whole;
    nanoseconds = static_cast<unsigned>(rest * 100);
}

}  // namespace quennate::windows

#endif
