// Time: the wall clock, local time, a tick counter and sleeping.
#pragma once

#include <cstdint>

// Wall-clock milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t os_unix_ms();

struct os_local_time {
    int year, month, day, hour, minute, second, millisecond;
};
os_local_time os_local_now();

// A 32-bit millisecond tick counter that wraps; compare readings by unsigned
// 32-bit difference.
std::uint32_t os_tick_ms();

void os_sleep_ms(int ms);
