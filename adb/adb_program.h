#pragma once

#include <string>

namespace kavori {

// The adb program the tool runs, relative to the working directory as it is at the call:
// on Windows always "ADB\adb.exe"; elsewhere "ADB/adb" when that file exists, else "adb" (looked
// up in PATH when it is run). Any thread may call it; it never throws.
std::string defaultAdbProgram();

}  // namespace kavori
