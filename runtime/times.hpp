// Modification times of an archive unit's entries: set through a descriptor
// or, for a link and a name not opened, at the name without following it;
// and compared at what the filesystem keeps, since one with coarser times
// than recorded (FAT's 2 seconds, ext3's 1) keeps the recorded time cut
// down, and a unit would otherwise find every time differing on every run.
#ifndef QUENNATE_RUNTIME_TIMES_HPP
#define QUENNATE_RUNTIME_TIMES_HPP

#include <cerrno>      // the errno a failed call leaves

#include <fcntl.h>     // AT_SYMLINK_NOFOLLOW
#include <sys/stat.h>  // futimens, utimensat, struct stat's st_mtim
#include <time.h>      // timespec

#include "content.hpp"

namespace quennate_runtime {
namespace {

// The steps in nanoseconds a filesystem may keep times in, finest first.
constexpr long long time_steps[] = {1, 1000, 1000000, 10000000, 100000000, 1000000000, 2000000000};

inline long long floor_step(long long value, long long step) {
    long long cut = value - value % step;
    return value % step < 0 ? cut - step : cut;
}

// Whether the time on disk is the recorded one as a filesystem keeps it:
// the same, or the recorded time cut down to one of the steps above (and
// so a whole number of that step). Only that coincidence could make a
// different time pass, and setting it again would give the same.
inline bool same_time(const struct timespec &disk, const content &expected) {
    const long long billion = 1000000000;
    if (disk.tv_sec == expected.seconds && disk.tv_nsec == expected.nanoseconds) return true;
    // Whole seconds and nanoseconds apart, so no step overflows a century
    // of them: both as nanoseconds past the recorded second.
    long long on_disk = (static_cast<long long>(disk.tv_sec) - expected.seconds) * billion + disk.tv_nsec;
    for (long long step : time_steps) {
        if (step >= billion) {
            long long seconds_step = step / billion;
            if (disk.tv_nsec == 0 && static_cast<long long>(disk.tv_sec) == floor_step(expected.seconds, seconds_step))
                return true;
        } else if (on_disk == floor_step(expected.nanoseconds, step)) {
            return true;
        }
    }
    return false;
}

inline bool same_mtime(const struct stat &status, const content &expected) {
    return !expected.timed || same_time(status.st_mtim, expected);
}

// The access time is left as it is; only the modification time is recorded.
inline void times_of(const content &expected, struct timespec (&times)[2]) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(expected.seconds);
    times[1].tv_nsec = expected.nanoseconds;
}

// 0 or an errno.
inline int set_time_of(int fd, const content &expected) {
    struct timespec times[2];
    times_of(expected, times);
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

// The name in dir, never followed: a link gets its own time. 0 or an errno.
inline int set_time_at(int dir, const char *name, const content &expected) {
    struct timespec times[2];
    times_of(expected, times);
    return ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace
}  // namespace quennate_runtime

#endif
