// Console output and the per-user data folders, shared by every command and
// by the relay.
#pragma once

#include <cstdint>
#include <string>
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

// Flushes standard output and gives the command's exit code: `result`, or 2
// when any output could not be written (a full disk, a closed pipe), since
// the caller then never saw what the command said. The entry point ends every
// command with it.
int out_finish(int result);

// Tells out_finish that the command's effect has happened (a document was
// replaced): its exit code then stands even when output cannot be written,
// before or after this call.
void out_keep_result();

// Prints at most `cap` of the bytes, with line feed, carriage return and tab
// shown as \n, \r and \t, then "..." when there were more than `cap` bytes.
void print_excerpt(const char* bytes, std::uint64_t len, std::uint64_t cap);

// <data root>/Scrivlane/<name>, creating both levels; empty when the
// environment names no data root (the caller goes on without the folder).
std::string data_dir(const char* name);

// The part of the path behind its last backslash or slash; the whole text
// when it has neither. Points into `path`: no copy.
const char* base_name(const char* path);
