// Whole files and versions as the store's tests write and check them.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/store.h"

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string version_of(const std::string& bytes) {
    char v[version_text_size];
    doc_version(bytes.data(), bytes.size(), v);
    return v;
}
