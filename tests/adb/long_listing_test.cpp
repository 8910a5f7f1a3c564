// host:devices-l's long listing and the whole-reply check on their own, over replies captured from
// adb 29 and cut (long_listing_cases.h, which the fuzz seeds share); the track-devices rule's
// pure part. No socket, the same on every platform.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "adb/adb_host_protocol.h"
#include "long_listing_cases.h"

namespace kavori {

void PrintTo(const LongListingLine& line, std::ostream* out) {
    *out << "[" << line.serial << " " << line.state << " " << line.bytes << "]";
}

namespace {

TEST(LongListing, TheWholeReplyCheckTakesExactlyOneLengthAndThatManyBytes) {
    for (const auto& c : testing::longListingCases()) {
        SCOPED_TRACE(c.what);
        const OnePayload read = readOnePayload(c.afterOkay);
        ASSERT_EQ(read.whole, c.whole) << read.why;
        if (!c.whole) {
            EXPECT_FALSE(read.why.empty());
            EXPECT_TRUE(read.payload.empty());
            continue;
        }
        EXPECT_TRUE(read.why.empty());
        EXPECT_EQ(read.payload, std::string_view(c.afterOkay).substr(4));
        EXPECT_EQ(parseLongListing(read.payload), c.lines);
    }
}

TEST(LongListing, AFiveDigitLengthIsNamedWithTheByteCounts) {
    std::string payload = testing::longListingOfSize(0x1240d, nullptr);
    const std::string afterOkay = testing::adbLength(payload.size()) + payload;
    ASSERT_EQ(afterOkay.substr(0, 5), "1240d");
    const OnePayload read = readOnePayload(afterOkay);
    EXPECT_FALSE(read.whole);
    EXPECT_EQ(read.why,
              "the length \"1240\" says 4672 bytes and 74766 follow it (as 5 hex digits, "
              "\"1240d\" = 74765, the length fits: a payload past 65535 bytes)");
    // Cut short, or with a byte more, it is still not whole, and no longer fits 5 digits.
    for (const std::string& other : {afterOkay.substr(0, afterOkay.size() - 1), afterOkay + "\n"}) {
        const OnePayload cut = readOnePayload(other);
        EXPECT_FALSE(cut.whole);
        EXPECT_EQ(cut.why.find("5 hex digits"), std::string::npos) << cut.why;
    }
    EXPECT_EQ(readOnePayload("01").why, "the reply ends inside its length \"01\"");
    EXPECT_EQ(readOnePayload("00zz").why, "the length is not 4 hex digits: \"00zz\"");
    EXPECT_EQ(readOnePayload("0005abc").why, "the length \"0005\" says 5 bytes and 3 follow it");
}

TEST(LongListing, ReadsSerialStateAndBytesOfEachLine) {
    EXPECT_EQ(parseLongListing(""), std::vector<LongListingLine>{});
    EXPECT_EQ(parseLongListing(testing::kThreePhones), testing::kThreePhonesLines);
    // A state of several words gives its first; a line of serial and state alone is read.
    EXPECT_EQ(parseLongListing("0123 no permissions (user in plugdev); see [http://x] usb:1\n"
                               "emulator-5554 device\n"),
              (std::vector<LongListingLine>{{"0123", "no", 60}, {"emulator-5554", "device", 21}}));
    // The lines kavori-sim's phones give, as the tests write them.
    EXPECT_EQ(
        parseLongListing(testing::longListingLine(7, 40001, "offline")),
        (std::vector<LongListingLine>{
            {"127.0.0.1:40001", "offline", testing::longListingLine(7, 40001, "offline").size()}}));
}

TEST(LongListing, LinesItCannotReadAreRefused) {
    for (const std::string& payload : {
             std::string(testing::kThreePhones).substr(0, 250),  // the last line cut
             std::string("127.0.0.1:5555        device"),        // no line feed at all
             std::string("\n"),                                  // an empty line
             std::string(" device\n"),                           // no serial
             std::string("127.0.0.1:5555\n"),                    // no state
             std::string("127.0.0.1:5555    \n"),                // spaces, then no state
             testing::kThreePhones + "\n",                       // an empty line at the end
         }) {
        SCOPED_TRACE(payload);
        EXPECT_THROW(parseLongListing(payload), HostProtocolError);
    }
}

TEST(TrackDevicesRule, APayloadBeginsAsADeviceListWithAWholeDeviceLine) {
    EXPECT_TRUE(beginsAsDeviceList("127.0.0.1:5555\tdevice\n"));
    EXPECT_TRUE(beginsAsDeviceList("127.0.0.1:5555\tdevice\n127.0.0."));
    // What a client reading 4 of 5 digits takes as a frame: the fifth digit, then lines.
    EXPECT_TRUE(beginsAsDeviceList("d127.0.0.1:5555\tdevice\n127.0.0.1:5556\tdev"));
    EXPECT_FALSE(beginsAsDeviceList(""));
    EXPECT_FALSE(beginsAsDeviceList("127.0.0.1:5555\tdevice"));  // no line ends
    EXPECT_FALSE(beginsAsDeviceList("not a list"));
    EXPECT_FALSE(beginsAsDeviceList("not a list\n127.0.0.1:5555\tdevice\n"));
    EXPECT_FALSE(beginsAsDeviceList("\n"));
}

#ifdef KAVORI_HOST_PROTOCOL_SEEDS
// The fuzz seeds are the table's short cases, byte for byte, "OKAY" before each.
TEST(LongListing, TheFuzzSeedsAreTheTablesCases) {
    int seeds = 0;
    for (const auto& c : testing::longListingCases()) {
        if (c.seed == nullptr) {
            continue;
        }
        SCOPED_TRACE(c.seed);
        std::ifstream file(std::string(KAVORI_HOST_PROTOCOL_SEEDS) + "/" + c.seed,
                           std::ios::binary);
#ifdef _WIN32
        if (!file && seeds == 0) {
            GTEST_SKIP() << "the source folder is not reachable from here";
        }
#endif
        ASSERT_TRUE(file) << "no seed file";
        const std::string bytes{std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>()};
        EXPECT_EQ(bytes, "OKAY" + c.afterOkay);
        EXPECT_LE(bytes.size(), 8192u) << "longer than scripts/fuzz's -max_len";
        ++seeds;
    }
    EXPECT_GT(seeds, 0);
}
#endif

}  // namespace
}  // namespace kavori
