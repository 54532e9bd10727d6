// The ground floor above the platform layer: the data folders, file names
// and the one write-all-then-close. Nothing here prints or keeps state.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

// <data root>/Scrivlane/<name>, creating both levels; empty when the
// environment names no data root (the caller goes on without the folder).
std::string data_dir(const char* name);

// The part of the path behind its last backslash or slash; the whole text
// when it has neither. Points into `path`: no copy.
const char* base_name(const char* path);

// Writes all `len` bytes to the open file and closes it, whatever happened.
// 1 when every byte was written and the close succeeded; on 0 the file may be
// partly written. The file is closed on return either way.
[[nodiscard]] int write_all_and_close(os_file* f, const char* bytes, std::uint64_t len);
