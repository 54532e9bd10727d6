// The app's files, embedded in the executable at build time (the build
// writes bundle.cpp from the app's sources and its npm bundle). A build
// without Node.js embeds none: app_file_count is 0.
#pragma once

#include <cstddef>

struct app_file {
    const char* path;  // the URL path, "/index.html"
    const char* type;  // Content-Type
    const unsigned char* bytes;
    std::size_t len;
};

extern const app_file app_files[];
extern const int app_file_count;
