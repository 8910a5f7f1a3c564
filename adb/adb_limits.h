#pragma once

namespace kavori {

// The most devices the tool lets one adb server hold, counting every device listed there (USB
// phones and other tools' devices too). Debian's adb 29 dies at about 1,000 TCP devices; adb on
// Windows holds at most 2,048 handles.
#ifdef _WIN32
constexpr int kAdbDeviceLimit = 1800;
#else
constexpr int kAdbDeviceLimit = 900;
#endif

}  // namespace kavori
