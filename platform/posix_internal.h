// Shared by the POSIX platform files only.
#pragma once

#include <errno.h>

#include <string>

#include "platform/internal.h"

// Keeps errno for os_last_error(); returns 0, the failure.
inline int os_record_errno() {
    os_record_error(errno);
    return 0;
}

// Starts `exe` with `argv` detached: a new session, the standard streams on
// the null device, every other descriptor closed, in `work_dir` (none: this
// process's). Not waited for. 1 when the process was created.
int spawn_detached(const char* exe, char* const* argv, const char* work_dir);

// The folder part of a path: "." without a slash, "/" for a file at the root.
std::string parent_folder(const char* path);
