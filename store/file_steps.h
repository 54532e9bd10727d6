// The platform calls through which write_atomic replaces a document, one
// entry per step, in the order it takes them. The product never changes the
// table; a test puts its own entries in to make one step fail, or to end
// the write after any step as a crash would, and puts the table back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct store_file_steps {
    // Deletes a leftover temporary (os_delete_file). 1 when it was deleted.
    int (*remove)(const char* path);
    // Makes the temporary new, with the permission bits of `like` (os_fopen_new).
    std::FILE* (*create)(const char* path, const char* like);
    // Writes the bytes; returns how many were taken (fwrite).
    std::size_t (*write)(const void* bytes, std::size_t len, std::FILE* f);
    // Cuts what was written to its first `size` bytes, writing on from there
    // (os_file_cut): for a temporary begun as a copy of the document before
    // the new bytes were known. 1 on success.
    int (*cut)(std::FILE* f, std::uint64_t size);
    // Flushes the stream and the file's data to the disk (os_sync_file). 1 on success.
    int (*sync)(std::FILE* f);
    // Closes the stream, whatever happened (fclose). 1 on success.
    int (*close)(std::FILE* f);
    // Renames the temporary over the target, on the disk (os_replace_file).
    // On failure *busy tells whether another program holds the target open,
    // so that the rename may pass later (Windows).
    int (*replace)(const char* from, const char* to, bool* busy);
};

// The platform's own calls.
extern const store_file_steps store_platform_steps;
// The table write_atomic uses; store_platform_steps unless a test set it.
extern store_file_steps store_steps;
