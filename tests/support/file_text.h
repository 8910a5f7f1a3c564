#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace kavori::testing {

// The whole content of the file at `path`, byte for byte; empty when it cannot be read.
inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kavori::testing
