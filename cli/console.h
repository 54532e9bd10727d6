// Console output: the one routine that writes to standard output. Only the
// front ends include it.
#pragma once

#include <cstddef>
#include <string_view>

// The text that answers a wrong command line, printed as it stands.
extern const char usage_text[];

// Every message of the tool goes through here, to standard output only.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void out(const char* format, ...);

// Raw bytes to standard output (the stream's buffer is used, so ordering with
// out() is kept).
void out_bytes(const void* bytes, std::size_t len);
inline void out_text(std::string_view text) { out_bytes(text.data(), text.size()); }

// Flushes standard output and gives the command's exit code: `result`, or 2
// when any output could not be written (a full disk, a closed pipe), since
// the caller then never saw what the command said. The entry point ends every
// command with it.
int out_finish(int result);

// Tells out_finish that the command's effect has happened (a document was
// replaced): its exit code then stands even when output cannot be written,
// before or after this call.
void out_keep_result();
