// Prints the folder of its own executable and the token file path derived from it.
#include <cstdio>

#include "base/program_path.h"

int main() {
    const std::string dir = kavori::executableDirectory();
    std::printf("%s\n%s\n", dir.c_str(), kavori::tokenFilePath(dir).c_str());
    return 0;
}
