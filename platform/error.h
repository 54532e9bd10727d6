// Why the platform call that failed last on this thread failed.
#pragma once

#include <string>

// The OS's code (errno, or GetLastError on Windows) of the last failure a
// platform operation reported on this thread; 0 when none has yet. Each
// failing operation sets it; a successful one leaves it alone.
int os_last_error();

// The OS's own words for a code, for logs and structured results; never
// shown by the command line, whose messages are fixed.
std::string os_error_text(int code);
