#pragma once

#include <cstddef>

#include "adb/adb_host_protocol.h"

namespace kavori {

// The most devices the tool lets one adb server hold, counting every device listed there (USB
// phones and other tools' devices too). Debian's adb 29 dies at about 1,000 TCP devices; adb on
// Windows holds at most 2,048 handles.
#ifdef _WIN32
constexpr int kAdbDeviceLimit = 1800;
#else
constexpr int kAdbDeviceLimit = 900;
#endif

// The longest listing an adb server can give whole: it writes every reply's length in 4 hex
// digits, and a longer one (host:devices-l first, at about 100 bytes a line: some 620 phones)
// reaches every client cut and misread, adb's own included.
constexpr std::size_t kAdbListingBytes = kMaxHostPayload;
// Kept free in every listing for the devices that other tools add to the server after the tool
// measured it (a USB phone, an emulator).
constexpr std::size_t kOtherDevicesAllowance = 2048;
// What a device's line in host:devices-l counts for before the server has shown any line.
constexpr std::size_t kUnseenListingLine = 160;
// ... and how much longer than the longest line shown it counts afterwards: adb numbers its
// transports upwards (the first lines carry "transport_id:1", later ones four or five digits),
// and banners differ by a phone's number in its name.
constexpr std::size_t kUnseenLineGrowth = 8;

}  // namespace kavori
