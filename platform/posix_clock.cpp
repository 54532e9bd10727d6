// POSIX: time.
#ifndef _WIN32

#include "platform/clock.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

// Wall-clock and local time come from CLOCK_REALTIME, which jumps when the system time is set;
// ticks come from CLOCK_MONOTONIC, which does not, so waits are measured with ticks.
std::int64_t os_unix_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

os_local_time os_local_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    return os_local_time{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

std::uint32_t os_tick_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                       static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Wraps to 0 after 2^32 ms, about 49.7 days; unsigned subtraction of two ticks, as in
    // os_lock_acquire, stays right across one wrap.
    return static_cast<std::uint32_t>(ms);
}

void os_sleep_ms(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted call writes the unslept rest into ts, so the next round sleeps only that.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

#endif  // !_WIN32
