// Windows: time.
#ifdef _WIN32

#include "platform/clock.h"

#include <windows.h>

#include "platform/internal.h"

std::int64_t os_unix_ms() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts 100-nanosecond steps from 1601, in two halves joined here. The subtraction
    // moves the start to 1970, and 10000 steps make one millisecond.
    std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<std::int64_t>((t - 116444736000000000ULL) / 10000ULL);
}

os_local_time os_local_now() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return os_local_time{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                         st.wMilliseconds};
}

// Wraps to 0 after about 49.7 days; the unsigned difference of two readings stays right across one
// wrap.
std::uint32_t os_tick_ms() { return GetTickCount(); }

void os_sleep_ms(int ms) { Sleep(static_cast<DWORD>(ms)); }

#endif  // _WIN32
