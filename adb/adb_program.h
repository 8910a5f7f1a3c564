#pragma once

#include <string>
#include <vector>

namespace kavori {

// The adb program the tool runs, relative to the working directory as it is at the call:
// on Windows always "ADB\adb.exe"; elsewhere "ADB/adb" when that file exists, else "adb" (looked
// up in PATH when it is run): findAdbProgram's program without a folder of the program's own. Any
// thread may call it; it never throws.
std::string defaultAdbProgram();

// Where kavori-cli found its adb program, and every place it looked, in order.
struct AdbProgramSearch {
    std::string program;              // what to run: a path, or "adb" to be looked up in PATH
    std::vector<std::string> looked;  // the places, as a user reads them ("/opt/k/ADB/adb", "PATH")
};

// kavori-cli's adb program: ADB/adb (ADB\adb.exe on Windows) in `programFolder` (the folder of
// the executable; skipped when empty), then the same under the working directory, then, on
// Linux, "adb" from PATH. The first file that exists is the program; when none does, the
// program is "adb" on Linux and the working directory's on Windows, whose start then fails.
// Any thread; never throws.
AdbProgramSearch findAdbProgram(const std::string& programFolder);

// The port of the adb server that an adb client of this process talks to: what adb itself reads,
// ANDROID_ADB_SERVER_PORT when it holds a port number (1 to 65535), else 5037. Any thread.
int adbServerPort();

}  // namespace kavori
