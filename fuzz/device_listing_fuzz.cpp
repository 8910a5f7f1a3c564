// The "adb devices" listing parser on arbitrary bytes: it refuses anything that is not ASCII and
// otherwise gives the middle lines and the TCP devices among them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adb/device_listing.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const bool ascii =
        std::all_of(data, data + size, [](std::uint8_t byte) { return byte < 0x80; });
    kavori::DeviceListing listing;
    try {
        listing = kavori::parseTcpDeviceListing(output);
    } catch (const kavori::AdbListingError&) {
        FUZZ_REQUIRE(!ascii);
        return 0;
    }
    FUZZ_REQUIRE(ascii);

    const auto pieces =
        static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1;
    FUZZ_REQUIRE(listing.examined.size() == (pieces < 4 ? 0 : pieces - 3));
    // The examined lines are the pieces after the header, in order.
    std::size_t start = output.find('\n') + 1;
    for (const std::string& line : listing.examined) {
        FUZZ_REQUIRE(line.find('\n') == std::string::npos);
        FUZZ_REQUIRE(output.substr(start, line.size() + 1) == line + "\n");
        start += line.size() + 1;
    }
    // The devices are, in order, the examined lines that name a TCP device, each up to its
    // first tab.
    std::vector<std::string> expected;
    for (const std::string& line : listing.examined) {
        if (line.find("device") != std::string::npos && line.find("offline") == std::string::npos &&
            line.find('.') != std::string::npos) {
            expected.push_back(line.substr(0, line.find('\t')));
        }
    }
    FUZZ_REQUIRE(listing.devices == expected);
    return 0;
}
