#pragma once

#include <string>
#include <vector>

// Outputs of "adb devices" and what reading them gives: the parser's own tests (built for every
// platform) and the adb commands' tests through a fake adb share them.
namespace kavori::testing {

struct ListingCase {
    const char* what;
    std::string output;
    std::vector<std::string> examined;  // also the diagnostic lines, in this order
    std::vector<std::string> devices;
};

inline const std::vector<ListingCase> kListingCases = {
    {"header and closing blank line only", "List of devices attached\n\n", {}, {}},
    {"nothing at all", "", {}, {}},
    {"three devices, one of them USB",
     "List of devices attached\n10.0.0.5:555\tdevice\n127.0.0.1:40001\tdevice\n"
     "emulator-5554\tdevice\n\n",
     {"10.0.0.5:555\tdevice", "127.0.0.1:40001\tdevice", "emulator-5554\tdevice"},
     {"10.0.0.5:555", "127.0.0.1:40001"}},
    // Without the closing blank line the last device line counts as that line.
    {"no closing blank line",
     "List of devices attached\n10.0.0.5:555\tdevice\n10.0.0.6:555\tdevice\n",
     {"10.0.0.5:555\tdevice"},
     {"10.0.0.5:555"}},
    {"CR LF line ends",
     "List of devices attached\r\n10.0.0.5:555\tdevice\r\n\r\n",
     {"10.0.0.5:555\tdevice\r"},
     {"10.0.0.5:555"}},
    {"offline and other states",
     "List of devices attached\n10.0.0.5:555\toffline\n10.0.0.6:555\tunauthorized\n"
     "10.0.0.7:555\tdevice\n\n",
     {"10.0.0.5:555\toffline", "10.0.0.6:555\tunauthorized", "10.0.0.7:555\tdevice"},
     {"10.0.0.7:555"}},
    {"USB serial without a dot",
     "List of devices attached\nR58M12ABCDE\tdevice\n\n",
     {"R58M12ABCDE\tdevice"},
     {}},
    // The tests look at the whole line: a serial holding "device" passes in any state.
    {"serial containing device",
     "List of devices attached\nmydevice.lan:5555\tunauthorized\ndevice.lan:1\toffline\n\n",
     {"mydevice.lan:5555\tunauthorized", "device.lan:1\toffline"},
     {"mydevice.lan:5555"}},
    {"no tab: the whole line",
     "List of devices attached\n10.0.0.8:555 device\n\n",
     {"10.0.0.8:555 device"},
     {"10.0.0.8:555 device"}},
    {"blank line inside",
     "List of devices attached\n\n10.0.0.9:5\tdevice\n\n",
     {"", "10.0.0.9:5\tdevice"},
     {"10.0.0.9:5"}},
};

// Outputs that are not plain ASCII: read as a whole, they fail.
inline const std::vector<std::string> kNonAsciiListings = {
    "List of devices attached\n10.0.0.5:555\tdevice\nđiện-thoại.lan:5\tdevice\n\n",
    "List of devices attached \x80\n10.0.0.5:555\tdevice\n\n",
    "List of devices attached\n10.0.0.5:555\tdevice\n\n\xff",  // in a piece never examined
};

}  // namespace kavori::testing
