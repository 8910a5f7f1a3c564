#include "adb/adb_program.h"

#include <cstdlib>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "base/wide_text.h"
#else
#include <sys/stat.h>
#endif

namespace kavori {

namespace {

// A directory or a dangling link named ADB/adb is not a program.
bool isRegularFile(const std::string& path) {
#ifdef _WIN32
    const DWORD attributes = ::GetFileAttributesW(wideFromUtf8(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
#else
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
#endif
}

}  // namespace

std::string defaultAdbProgram() {
    return findAdbProgram(std::string()).program;
}

AdbProgramSearch findAdbProgram(const std::string& programFolder) {
#ifdef _WIN32
    const std::string inFolder = "ADB\\adb.exe";
    const std::string separator = "\\";
#else
    const std::string inFolder = "ADB/adb";
    const std::string separator = "/";
#endif
    AdbProgramSearch search;
    if (!programFolder.empty()) {
        const std::string beside = programFolder + separator + inFolder;
        search.looked.push_back(beside);
        if (isRegularFile(beside)) {
            search.program = beside;
            return search;
        }
    }
    search.looked.push_back(inFolder + " under the working directory");
    if (isRegularFile(inFolder)) {
        search.program = inFolder;
        return search;
    }
#ifdef _WIN32
    search.program = inFolder;
#else
    search.looked.push_back("adb on PATH");
    search.program = "adb";
#endif
    return search;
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
