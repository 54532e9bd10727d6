// scrivlane_launch NAME=VALUE... -- PROGRAM ARGS...
//
// Test tooling for the cross build. Wine gives a process started from Linux
// its own LOCALAPPDATA (from the prefix), whatever the Linux environment says,
// so the end-to-end harness starts the tool through this launcher: it sets
// each NAME=VALUE in its own environment (an empty VALUE removes NAME), then
// starts the rest of its command line, taken verbatim from GetCommandLineW so
// that quoting and non-ASCII text reach the child unchanged, with the standard
// handles inherited. It waits and exits with the child's exit code; 127 when
// the command line is wrong or the child cannot be started.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

// Skips one argument of a command line as the C run-time splits it: spaces
// and tabs separate; quotes group; 2n backslashes before a quote give n and
// the quote counts, 2n+1 give n and a literal quote; "" inside quotes is a
// literal quote. The program name (first) has its own rule: quoted up to the
// next quote, no escapes.
static const wchar_t* skip_blanks(const wchar_t* p) {
    while (*p == L' ' || *p == L'\t') p++;
    return p;
}

static const wchar_t* skip_program(const wchar_t* p) {
    if (*p == L'"') {
        p++;
        while (*p && *p != L'"') p++;
        if (*p) p++;
    } else {
        while (*p && *p != L' ' && *p != L'\t') p++;
    }
    return skip_blanks(p);
}

static const wchar_t* skip_argument(const wchar_t* p) {
    bool quoted = false;
    while (*p) {
        if (!quoted && (*p == L' ' || *p == L'\t')) break;
        if (*p == L'\\') {
            const wchar_t* q = p;
            while (*q == L'\\') q++;
            if (*q == L'"') {
                // An odd count escapes the quote; an even one leaves it a quote.
                if ((q - p) % 2 == 1) { p = q + 1; continue; }
                p = q;
                continue;
            }
            p = q;
            continue;
        }
        if (*p == L'"') {
            if (quoted && p[1] == L'"') { p += 2; continue; }
            quoted = !quoted;
        }
        p++;
    }
    return skip_blanks(p);
}

int wmain(int argc, wchar_t** argv) {
    int dashes = -1;
    for (int i = 1; i < argc; i++) {
        if (std::wcscmp(argv[i], L"--") == 0) { dashes = i; break; }
        const wchar_t* eq = std::wcschr(argv[i], L'=');
        if (!eq || eq == argv[i]) {
            std::fprintf(stderr, "scrivlane_launch: NAME=VALUE expected before --\n");
            return 127;
        }
        std::wstring name(argv[i], static_cast<std::size_t>(eq - argv[i]));
        const wchar_t* value = eq + 1;
        if (!SetEnvironmentVariableW(name.c_str(), *value ? value : nullptr) && *value) {
            std::fprintf(stderr, "scrivlane_launch: cannot set a variable\n");
            return 127;
        }
    }
    if (dashes < 0 || dashes + 1 >= argc) {
        std::fprintf(stderr, "usage: scrivlane_launch NAME=VALUE... -- PROGRAM ARGS...\n");
        return 127;
    }

    // The raw tail behind the "--" token.
    const wchar_t* p = skip_program(skip_blanks(GetCommandLineW()));
    for (int i = 1; i <= dashes; i++) p = skip_argument(p);
    std::wstring tail = p;  // CreateProcessW may write into its command line
    if (tail.empty()) {
        std::fprintf(stderr, "scrivlane_launch: no program behind --\n");
        return 127;
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
        if (h && h != INVALID_HANDLE_VALUE)
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, tail.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &si, &pi)) {
        std::fprintf(stderr, "scrivlane_launch: cannot start the program (error %lu)\n",
                     GetLastError());
        return 127;
    }
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 127;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}
