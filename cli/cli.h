// The command line front end: read, find, replace and stop-session, the
// usage text for anything else, and the exit code.
#pragma once

// argv[0] is the program, argv[1] the command word (when argc >= 2), the rest
// its arguments. Returns the process exit code, standard output flushed.
int cli_main(int argc, const char* const* argv);
