// The listing parser on its own: no adb, no child process, the same on every platform.
#include <gtest/gtest.h>

#include <algorithm>

#include "adb/device_listing.h"
#include "device_listing_cases.h"

namespace kavori {
namespace {

// Both lists are compared in order. Examined lines include those that yield no device, such as a
// USB serial without a dot.
TEST(DeviceListing, ExaminesTheInnerLinesAndPicksTheTcpDevices) {
    for (const auto& c : testing::kListingCases) {
        SCOPED_TRACE(c.what);
        const DeviceListing listing = parseTcpDeviceListing(c.output);
        EXPECT_EQ(listing.examined, c.examined);
        EXPECT_EQ(listing.devices, c.devices);
    }
}

TEST(DeviceListing, OutputThatIsNotAsciiFailsAsAWholeNamingTheByte) {
    for (const auto& output : testing::kNonAsciiListings) {
        SCOPED_TRACE(output);
        // The cast matters where char is signed: a high byte would be negative there and never
        // reach 0x80. In the second output the byte follows 24 characters and a space, so its
        // offset is 25.
        const auto firstHigh = std::find_if(output.begin(), output.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x80;
        });
        const auto offset = static_cast<std::size_t>(firstHigh - output.begin());
        try {
            parseTcpDeviceListing(output);
            // Reached only when nothing was thrown; it does not stop the loop, so the remaining
            // outputs are still checked.
            ADD_FAILURE() << "no AdbListingError";
        } catch (const AdbListingError& error) {
            EXPECT_NE(std::string(error.what()).find("offset " + std::to_string(offset)),
                      std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace kavori
