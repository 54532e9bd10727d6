// Shared by the platform layer's own files only.
#pragma once

// Keeps the OS's code of a failure for os_last_error() (this thread's).
void os_record_error(int code);

#ifdef _WIN32
// Keeps GetLastError() for os_last_error(); returns 0, the failure.
int os_record_last_error();
#endif
