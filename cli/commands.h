// The commands behind the dispatch; each returns the process exit code.
#pragma once

int relay_main();
int cmd_stop_session();
int cmd_read(const char* path);
int cmd_find(const char* path, const char* text);
int cmd_replace(const char* path, int count, const char* const* words);
