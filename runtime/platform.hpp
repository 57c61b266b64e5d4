// What differs between the systems the runtime runs on, decided here and
// nowhere else:
//
//   - Linux's extras (O_TMPFILE, AT_EMPTY_PATH, O_PATH, /proc/self/fd and
//     fdinfo, statx's mount id) are used only where
//     QUENNATE_RUNTIME_LINUX_EXTRAS is defined: on Linux, unless the build
//     defines QUENNATE_RUNTIME_PORTABLE_ONLY, which gives on Linux the very
//     code other POSIX systems run (the suite tests it that way);
//   - Windows (QUENNATE_RUNTIME_WINDOWS) gets its own walk, in
//     windows_walk.hpp, in place of the POSIX parts;
//   - the few calls the portable parts make to the system (the process id,
//     a short pause, the kept pointers' atomic loads and stores) are here.
#ifndef QUENNATE_RUNTIME_PLATFORM_HPP
#define QUENNATE_RUNTIME_PLATFORM_HPP

#include <atomic>   // the kept pointers, where atomic_ref or the builtins are not there
#include <cstddef>  // std::size_t

#if defined(_WIN32)
#define QUENNATE_RUNTIME_WINDOWS
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>  // GetCurrentProcessId, Sleep
#else
#include <sched.h>      // sched_yield, while another thread decodes
#include <sys/types.h>  // mode_t, pid_t
#include <time.h>       // nanosleep, likewise
#include <unistd.h>     // getpid: whose thread is decoding
#if defined(__linux__) && !defined(QUENNATE_RUNTIME_PORTABLE_ONLY)
#define QUENNATE_RUNTIME_LINUX_EXTRAS
#endif
#endif

namespace quennate_runtime {
namespace {

#if defined(QUENNATE_RUNTIME_WINDOWS)
// MSVC has no mode_t, and MinGW's comes only with headers a unit's source
// may not include before this text.
using mode_t = unsigned;  // the permission bits, as a POSIX st_mode holds them
#endif

// Who is decoding an entry: a process id, told apart from a parent's after
// a fork (Windows has no fork, so any id will do there).
inline unsigned long long current_process() {
#if defined(QUENNATE_RUNTIME_WINDOWS)
    return ::GetCurrentProcessId();
#else
    return static_cast<unsigned long long>(::getpid());
#endif
}

// Waits a little longer each time, up to a millisecond: a decode takes from
// microseconds to a few tens of milliseconds.
inline void wait_a_little(unsigned &round) {
#if defined(QUENNATE_RUNTIME_WINDOWS)
    ::Sleep(round++ < 16 ? 0 : 1);
#else
    if (round < 16) {
        ++round;
        ::sched_yield();
        return;
    }
    struct timespec pause {0, round < 64 ? 50000L : 1000000L};
    ++round;
    ::nanosleep(&pause, nullptr);
#endif
}

// The kept column's pointers, loaded and stored atomically: through
// std::atomic_ref where the library has it, the compiler's builtins where
// it has them, and otherwise (MSVC at C++17) as the std::atomic of the same
// size and alignment the pointer is.
using kept_pointer = const unsigned char *;

#if !defined(__cpp_lib_atomic_ref) && !defined(__GNUC__)
inline std::atomic<kept_pointer> &as_atomic(kept_pointer &slot) {
    static_assert(sizeof(std::atomic<kept_pointer>) == sizeof(kept_pointer) &&
                      alignof(std::atomic<kept_pointer>) == alignof(kept_pointer),
                  "a kept pointer must be its own atomic");
    return reinterpret_cast<std::atomic<kept_pointer> &>(slot);
}
#endif

inline kept_pointer load_kept(kept_pointer &slot) {
#if defined(__cpp_lib_atomic_ref)
    return std::atomic_ref<kept_pointer>(slot).load(std::memory_order_acquire);
#elif defined(__GNUC__)
    return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
#else
    return as_atomic(slot).load(std::memory_order_acquire);
#endif
}

inline void store_kept(kept_pointer &slot, kept_pointer value) {
#if defined(__cpp_lib_atomic_ref)
    std::atomic_ref<kept_pointer>(slot).store(value, std::memory_order_release);
#elif defined(__GNUC__)
    __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
#else
    as_atomic(slot).store(value, std::memory_order_release);
#endif
}

// Sets slot to value if it still holds expected; expected gets what it held.
inline bool exchange_kept(kept_pointer &slot, kept_pointer &expected, kept_pointer value) {
#if defined(__cpp_lib_atomic_ref)
    return std::atomic_ref<kept_pointer>(slot).compare_exchange_strong(expected, value, std::memory_order_acquire,
                                                                       std::memory_order_acquire);
#elif defined(__GNUC__)
    return __atomic_compare_exchange_n(&slot, &expected, value, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE);
#else
    return as_atomic(slot).compare_exchange_strong(expected, value, std::memory_order_acquire,
                                                   std::memory_order_acquire);
#endif
}

}  // namespace
}  // namespace quennate_runtime

#endif
