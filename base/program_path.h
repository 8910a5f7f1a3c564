#pragma once

#include <string>

namespace kavori {

// The folder that holds the running executable, read from the executable itself (not from argv[0]
// or the working directory), in UTF-8, without a trailing separator. Empty when it cannot be found.
std::string executableDirectory();

// The token file of the program in `programDirectory`: that folder + "/bin/token.txt", by plain
// concatenation (nothing is checked or normalised). "/" separates folders on every platform we
// run on, Windows included.
std::string tokenFilePath(const std::string& programDirectory);

}  // namespace kavori
