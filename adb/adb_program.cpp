#include "adb/adb_program.h"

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

}  // namespace kavori
