#pragma once

#include <string>

namespace kavori {

// The folder that holds the running executable, read from the executable itself (not from argv[0]
// or the working directory), in UTF-8, without a trailing separator. Empty when it cannot be found.
std::string executableDirectory();

// The full path of `dir` + "/" + the relative path. Plain concatenation: both separators are
// accepted by every platform we run on.
std::string tokenFilePath(const std::string& programDirectory);

}  // namespace kavori
