// Windows: setting the environment, for tests (see process.h).
#ifdef _WIN32

#include "platform/process.h"

#include <windows.h>

int os_setenv(const char* name, const char* value) {
    std::wstring wname = wide_from_utf8(name);
    if (!value) return SetEnvironmentVariableW(wname.c_str(), nullptr) != 0;
    std::wstring wvalue = wide_from_utf8(value);
    return SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) != 0;
}

#endif  // _WIN32
