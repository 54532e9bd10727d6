// The process itself: its command line and standard output, its environment,
// its identity, and starting this executable again. Paths and texts are
// UTF-8; operations that can fail return 1 on success and 0 on failure.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
using os_char = wchar_t;  // what wmain receives
#else
using os_char = char;     // what main receives: bytes, taken as UTF-8
#endif

// The command line as UTF-8 texts, entry 0 the program. POSIX passes the bytes
// through unchanged; Windows converts with utf8_from_wide.
std::vector<std::string> os_utf8_args(int argc, os_char** argv);

// From here on "\n" reaches standard output as one byte, never CR LF.
void os_stdout_binary();

// Standard input in binary mode (Windows' text mode would turn CR LF into LF
// and end the input at a Ctrl-Z byte), and
// one read of what is there: up to `size` bytes as soon as any arrive, 0 at
// the end of input, -1 on an error.
void os_stdin_binary();
[[nodiscard]] int os_read_stdin(void* buf, int size);

#ifdef _WIN32
// Never fail towards the caller: a failed conversion gives an empty text, and
// malformed input comes out with U+FFFD in place of what cannot be converted.
std::string utf8_from_wide(const wchar_t* text);
std::wstring wide_from_utf8(const char* text);
#endif

// The variable's value; empty when it is not set or set to the empty text.
std::string os_getenv(const char* name);
// Sets the variable for this process and the processes it starts; a null
// value removes it. 1 on success. Only tests call it, to shape the
// environment: it lies in a file of its own (*_setenv.cpp), which the
// product, never calling it, does not link.
int os_setenv(const char* name, const char* value);

// This process's id (one per live process, so it tells apart the temporary
// names of processes that work at the same time).
unsigned long os_process_id();

// The running executable's full path.
std::string os_self_exe();

// Starts the running executable with the single argument `word`, detached:
// its own session (process group), standard streams on the null device, no
// inherited descriptors or handles, the executable's folder as working folder,
// this process's environment; not waited for. 1 when the process was created.
[[nodiscard]] int os_start_self(const char* word);
