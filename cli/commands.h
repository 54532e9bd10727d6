// The commands behind the dispatch; each returns the process exit code.
#pragma once

#include <cstddef>
#include <cstdint>

int relay_main();
int cmd_stop_session();
// stop-session's effect without its line: 1 when a relay took the STOP.
int session_stop();
int cmd_read(const char* path);
int cmd_find(const char* path, const char* text);
int cmd_replace(const char* path, int count, const char* const* words);

// replace's options, as given; `at` is -1 when --at is absent.
struct replace_options {
    const char* base = nullptr;
    const char* old_text = nullptr;
    const char* new_text = nullptr;
    std::int64_t at = -1;
};

// Reads the words behind the file path in name/value pairs (any order, the
// last of a repeated option wins, a value taken as it stands even when it
// looks like an option). 1 when --base, --old and --new were all given and
// --old is not empty; 0 for an unknown name, a name without its value, or a
// missing option.
[[nodiscard]] int parse_replace_options(int count, const char* const* words,
                                        replace_options* opts);

// ---- replace's pieces ----------------------------------------------------

// The worst case of html_escape: every byte becomes the five of "&amp;".
inline constexpr std::size_t escape_growth = 5;

// Writes the text with "&", "<" and ">" as "&amp;", "&lt;" and "&gt;", every
// other byte as it stands, into `out` (room for escape_growth * len bytes).
// Returns the number of bytes written.
std::size_t html_escape(const char* text, std::size_t len, char* out);

// The file name as the agent-saved notice carries it: at most its first
// agent_saved_name_max bytes (a character cut there loses its other bytes),
// each byte but A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
inline constexpr std::size_t agent_saved_name_max = 120;
// Writes into `out` (room for 3 * agent_saved_name_max + 1 bytes) with a NUL;
// returns the length.
std::size_t agent_saved_file_field(const char* name, char* out);

// The whole agent-saved request, "MSG web+scrivlane:agent-saved?file=...&v=...&t=...",
// NUL-terminated into `out` of agent_saved_request_size bytes.
inline constexpr std::size_t agent_saved_request_size = 512;
void format_agent_saved(const char* name, const char* version, std::int64_t unix_ms,
                        char out[agent_saved_request_size]);

// The reply as the final line shows it: cut at its first line feed.
void cut_at_line_feed(char* reply);
