// The commands behind the dispatch; each returns the process exit code.
#pragma once

#include <cstdint>

int relay_main();
int cmd_stop_session();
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
