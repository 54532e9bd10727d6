// POSIX: setting the environment, for tests (see process.h).
#ifndef _WIN32

#include "platform/process.h"

#include <stdlib.h>

int os_setenv(const char* name, const char* value) {
    if (!value) return unsetenv(name) == 0;
    return setenv(name, value, 1) == 0;
}

#endif  // !_WIN32
