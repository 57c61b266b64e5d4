// The error every failure raises, and its wording: what was being done,
// the call that failed as strace would show it, or why, and the path.
#ifndef QUENNATE_RUNTIME_ERRORS_HPP
#define QUENNATE_RUNTIME_ERRORS_HPP

#include <cstdio>        // snprintf: "<doing>: <why>"
#include <filesystem>    // std::filesystem::filesystem_error, the errors units raise
#include <string>        // the path an error names
#include <system_error>  // std::error_code carried by those errors

#include <sys/stat.h>  // mode_t and its S_IS* tests: what stands in the way

namespace quennate_runtime {
namespace {

namespace fs = std::filesystem;

// The path is taken by value and moved into the error, which spares every
// unit the path constructor template for strings.
[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail(const char *what, std::string path, int error) {
    throw fs::filesystem_error(what, fs::path(std::move(path)),
                               std::error_code(error, std::generic_category()));
}

// Raises "<doing>: <call> failed", so that the message names the system call
// that returned the error, as strace would show it.
[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail_call(const char *doing, const char *call, std::string path, int error) {
    std::string what(doing);
    what.append(": ").append(call).append(" failed");
    fail(what.c_str(), std::move(path), error);
}

// Raises "<doing>: <why>".
[[gnu::noinline, gnu::cold]]
[[noreturn]] inline void fail_because(const char *doing, const char *why, std::string path, int error) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: %s", doing, why);
    fail(text, std::move(path), error);
}

// What stands where a file or directory goes, in the words of a message.
inline const char *standing_in_place(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file stands in its place";
    if (S_ISDIR(mode)) return "a directory stands in its place";
    // Only dir itself: a link below it is replaced, and one to something is followed.
    if (S_ISLNK(mode)) return "a symbolic link to nothing stands in its place";
    if (S_ISFIFO(mode)) return "a FIFO stands in its place";
    if (S_ISSOCK(mode)) return "a socket stands in its place";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device stands in its place";
    return "a file of an unknown kind stands in its place";
}


}  // namespace
}  // namespace quennate_runtime

#endif
