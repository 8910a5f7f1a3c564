#pragma once

#include <string>

namespace kavori {

// The adb program the tool runs, relative to the working directory as it is at the call:
// on Windows always "ADB\adb.exe"; elsewhere "ADB/adb" when that file exists, else "adb" (looked
// up in PATH when it is run). Any thread may call it; it never throws.
std::string defaultAdbProgram();

// The port of the adb server that an adb client of this process talks to: what adb itself reads,
// ANDROID_ADB_SERVER_PORT when it holds a port number (1 to 65535), else 5037. Any thread.
int adbServerPort();

}  // namespace kavori
