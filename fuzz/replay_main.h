// The replay program's main, shared by every fuzz target: each argument is a
// corpus folder (every file in it is replayed) or a single input file.
// Included once, at the end of a target built with SCRIVLANE_FUZZ_REPLAY, so
// that any compiler can replay a corpus without libFuzzer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"

static int replay_file(const std::string& path) {
    std::FILE* f = os_fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    std::fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}

int main(int argc, char** argv) {
    int files = 0;
    for (int i = 1; i < argc; i++) {
        std::vector<std::string> names = os_list_dir(argv[i], "");
        if (names.empty()) {
            if (!replay_file(argv[i])) {
                std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
                return 2;
            }
            files++;
            continue;
        }
        for (const std::string& name : names) {
            if (name == "." || name == "..") continue;
            if (replay_file(std::string(argv[i]) + "/" + name)) files++;
        }
    }
    std::printf("replayed %d inputs\n", files);
    return files > 0 ? 0 : 2;
}
