// The `app` command word: the person's app in the browser (launch.cpp) and,
// as the hidden word `app-server`, the server itself (server.h).
#pragma once

// `scrivlane app [FILE...]`, `--link URL`, `--register`, `--unregister`;
// argv[1] is "app". The exit code: 0, or 2 with an "error: " line.
int app_main(int argc, const char* const* argv);

// Windows: writes (on) or removes the per-user URL protocol keys of
// web+scrivlane. Elsewhere it says that the package's desktop entry does it.
int app_register(bool on);
