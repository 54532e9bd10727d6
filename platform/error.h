// Why the platform call that failed last on this thread failed.
#pragma once

#include <string>

// The OS's code (errno, or GetLastError on Windows) of the last failure a
// platform operation reported on this thread; 0 when none has yet. Each
// failing operation sets it; a successful one leaves it alone.
int os_last_error();

// The platform's own code, where the OS has none: a path that names neither
// a regular file nor a folder (a FIFO, a device). os_error_text says so.
inline constexpr int os_error_not_regular = -1;

// Forgets the last failure, so that a caller can tell whether the OS gave a
// reason for what fails next (os_last_error() is 0 until something does).
void os_clear_last_error();

// The OS's own words for a code and its symbolic name, for logs and
// structured results: "Is a directory (EISDIR)", "Access is denied.
// (ERROR_ACCESS_DENIED)"; the number where the name is not known; "not a
// regular file" for os_error_not_regular. Never shown by the command line,
// whose messages are fixed.
std::string os_error_text(int code);
