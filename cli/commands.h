// The command line's commands: each runs its operation (ops/ops.h), writes
// the rendered result to standard output and returns the exit code.
#pragma once

#include "ops/ops.h"

int cmd_stop_session();
int cmd_read(const char* path);
int cmd_find(const char* path, const char* text);
// `words` are the `count` words behind the file path.
int cmd_replace(const char* path, int count, const char* const* words);

// Reads the words behind the file path in name/value pairs (any order, the
// last of a repeated option wins, a value taken as it stands even when it
// looks like an option). 1 when --base, --old and --new were all given and
// --old is not empty; 0 for an unknown name, a name without its value, or a
// missing option.
[[nodiscard]] int parse_replace_options(int count, const char* const* words,
                                        replace_options* opts);
