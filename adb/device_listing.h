#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {

// The output of "adb devices" was not plain ASCII, so it cannot be read as a listing.
class AdbListingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a listing gave: the lines that were looked at (each as it stood, a "\r" before its line
// feed kept) and, of those, the TCP devices' serials in listing order.
struct DeviceListing {
    std::vector<std::string> examined;
    std::vector<std::string> devices;
};

// Reads the standard output of "adb devices", for example
//
//   "List of devices attached\n"
//   "192.168.1.20:555\tdevice\n"
//   "emulator-5554\tdevice\n"
//   "\n"
//
// The output is split at every "\n" (a piece keeps a "\r" before it). The first piece (the header)
// and the last two (the closing blank line and the empty piece after the final line feed) are not
// looked at; with fewer than four pieces nothing is. A piece names a TCP device when the whole
// piece contains "device", does not contain "offline", and contains "."; the device is the text
// before the first tab (the whole piece without a tab). The example gives "192.168.1.20:555".
// Pure; throws AdbListingError when a byte is 0x80 or above.
DeviceListing parseTcpDeviceListing(std::string_view output);

}  // namespace kavori
