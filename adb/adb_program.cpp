#include "adb/adb_program.h"

#include <cstdlib>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kavori {

std::string defaultAdbProgram() {
#ifdef _WIN32
    return "ADB\\adb.exe";
#else
    // A directory or a dangling link named ADB/adb is not a program; adb from PATH serves then.
    struct stat info {};
    if (::stat("ADB/adb", &info) == 0 && S_ISREG(info.st_mode)) {
        return "ADB/adb";
    }
    return "adb";
#endif
}

int adbServerPort() {
    const char* text = std::getenv("ANDROID_ADB_SERVER_PORT");
    if (text == nullptr || *text == '\0') {
        return 5037;
    }
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    return *end == '\0' && port >= 1 && port <= 65535 ? static_cast<int>(port) : 5037;
}

}  // namespace kavori
