// adb's host protocol on its own: requests, replies read in any pieces, device lists, versions.
// The byte texts are what an adb server sends; no socket, the same on every platform.
#include "adb/adb_host_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavori {

// How a failing check shows an item.
void PrintTo(const HostReplyItem& item, std::ostream* out) {
    using K = HostReplyItem::Kind;
    *out << (item.kind == K::Okay   ? "OKAY"
             : item.kind == K::Fail ? "FAIL"
                                    : "DATA")
         << "[" << ::testing::PrintToString(item.text) << "]";
}

namespace {

using Kind = HostReplyItem::Kind;

// The prefix counts the service text's bytes in hex, padded with zeros: "host:version" has 12
// bytes, so 000c, and "host:track-devices" has 18, so 0012. An empty service is not refused; it
// still gets its four digits, 0000.
TEST(HostProtocol, RequestsCarryTheirLengthAsFourLowercaseHexDigits) {
    const struct {
        std::string service;
        std::string request;
    } cases[] = {
        {"host:version", "000chost:version"},
        {"host:track-devices", "0012host:track-devices"},
        {"host:transport:emulator-5554", "001chost:transport:emulator-5554"},
        {"", "0000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeHostRequest(c.service), c.request);
    }
    // Four hex digits end at ffff, so the longest service the encoder takes must fill them
    // exactly. One byte more has no four-digit length and must throw std::invalid_argument, not
    // HostProtocolError, which these tests expect for malformed input from the server.
    const std::string longest(kMaxHostPayload, 'x');
    EXPECT_EQ(encodeHostRequest(longest).substr(0, 4), "ffff");
    EXPECT_THROW(encodeHostRequest(longest + "x"), std::invalid_argument);
}

// An unfinished item is not malformed: the case then lists only the items completed before it and
// keeps the flag false. A malformed case still lists the good items ahead of the bad bytes.
struct ReplyCase {
    const char* what;
    std::string bytes;
    std::vector<HostReplyItem> items;  // every item the bytes hold, in order
    bool malformed;                    // after those items, the reader must fail
};

// What reading `bytes`, fed in the given pieces, gives: the items, and whether it failed.
struct ReadResult {
    std::vector<HostReplyItem> items;
    bool malformed = false;
};

// The cuts are offsets into the bytes and must rise, none past the end, because each piece runs
// from the previous cut to the next and its length is an unsigned difference. Cuts {3} on
// "OKAY0000" feed "OKA", then "Y0000".
ReadResult readInPieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    HostReplyReader reader;
    ReadResult result;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    // The end of the text closes the last piece; with no cuts it makes the whole text one piece.
    ends.push_back(bytes.size());
    for (const std::size_t end : ends) {
        reader.feed(std::string_view(bytes).substr(from, end - from));
        from = end;
        try {
            // One piece can complete several items, so the reader is drained before the next feed.
            // An empty result means that more bytes are needed, not that the reply is over.
            while (auto item = reader.next()) {
                result.items.push_back(*item);
            }
        } catch (const HostProtocolError&) {
            // Items taken before the throw stay in the result, so a case can check both them and
            // the failure. The remaining pieces are never fed.
            result.malformed = true;
            // A broken reader stays broken, whatever comes after.
            EXPECT_THROW(reader.next(), HostProtocolError);
            return result;
        }
    }
    return result;
}

// The length prefixes must match the texts, or a case tests something else. The one-device list
// has 14 bytes of serial, a tab, 6 of state and a line feed: 22, or 0016. Adding the 22 bytes of
// the emulator's line gives 44, or 002c. After OKAY any number of payloads may follow, while FAIL
// takes one message and nothing after it.
const std::vector<ReplyCase> kReplyCases = {
    {"host:version's reply", "OKAY00040029", {{Kind::Okay, ""}, {Kind::Payload, "0029"}}, false},
    {"a refused request",
     "FAIL0014unknown host service",
     {{Kind::Fail, "unknown host service"}},
     false},
    {"FAIL with an empty message", "FAIL0000", {{Kind::Fail, ""}}, false},
    {"tracking: a list, then an empty list, then two devices",
     std::string("OKAY") + "0016127.0.0.1:5555\tdevice\n" + "0000" +
         "002c127.0.0.1:5555\tdevice\nemulator-5554\toffline\n",
     {{Kind::Okay, ""},
      {Kind::Payload, "127.0.0.1:5555\tdevice\n"},
      {Kind::Payload, ""},
      {Kind::Payload, "127.0.0.1:5555\tdevice\nemulator-5554\toffline\n"}},
     false},
    {"a length in capitals",
     "OKAY001F192.168.1.20:5555\tunauthorized\n",
     {{Kind::Okay, ""}, {Kind::Payload, "192.168.1.20:5555\tunauthorized\n"}},
     false},
    {"an unfinished payload is held back",
     "OKAY0016127.0.0.1:5555\tdev",
     {{Kind::Okay, ""}},
     false},
    {"an unfinished status is held back", "OKA", {}, false},
    {"an unfinished FAIL message is held back", "FAIL0014unknown", {}, false},
    {"an unknown status", "OKEY0000", {}, true},
    {"a status in small letters", "okay0000", {}, true},
    {"a length that is not hex", "OKAY00g1abc", {{Kind::Okay, ""}}, true},
    {"a signed length", "OKAY-001", {{Kind::Okay, ""}}, true},
    {"a length with a space", "OKAY 0010123", {{Kind::Okay, ""}}, true},
    {"FAIL's message without a hex length", "FAILunknown", {}, true},
    {"bytes after FAIL's message", "FAIL0000OKAY", {{Kind::Fail, ""}}, true},
    {"a bad length after good payloads",
     "OKAY00040029zzzz",
     {{Kind::Okay, ""}, {Kind::Payload, "0029"}},
     true},
};

TEST(HostProtocol, RepliesReadTheSameInOnePieceByteByByteAndSplitAnywhere) {
    for (const auto& c : kReplyCases) {
        SCOPED_TRACE(c.what);
        // Starts with one empty cut list, which is the reading in a single piece.
        std::vector<std::vector<std::size_t>> splittings{{}};
        std::vector<std::size_t> everyByte;
        // Offsets 0 and the full size are left out, as they would only make an empty piece. A text
        // of n bytes, n at least 1, gets n - 1 two-piece splits; "OKA" is read whole, cut at 1,
        // cut at 2, and byte by byte.
        for (std::size_t i = 1; i < c.bytes.size(); ++i) {
            everyByte.push_back(i);
            splittings.push_back({i});
        }
        splittings.push_back(everyByte);
        for (const auto& cuts : splittings) {
            SCOPED_TRACE(::testing::PrintToString(cuts));
            const ReadResult result = readInPieces(c.bytes, cuts);
            EXPECT_EQ(result.items, c.items);
            EXPECT_EQ(result.malformed, c.malformed);
        }
    }
}

TEST(HostProtocol, AReplyEndsWithFailsMessage) {
    HostReplyReader reader;
    reader.feed("FAIL0016device 'xyz' not found");
    // Feeding alone does not mark the reply as failed, even with the whole message there; the flag
    // is up once next() has handed out the Fail item.
    EXPECT_FALSE(reader.failed());
    const auto item = reader.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, (HostReplyItem{Kind::Fail, "device 'xyz' not found"}));
    EXPECT_TRUE(reader.failed());
    // With no bytes left, the ended reader gives nothing and does not throw. It throws only when
    // bytes follow the message, as the table's "FAIL0000OKAY" case shows.
    EXPECT_FALSE(reader.next());
}

TEST(HostProtocol, TheLongestPayloadIsRead) {
    const std::string payload(kMaxHostPayload, 'p');
    HostReplyReader reader;
    // The written length ffff fits only while kMaxHostPayload is 65535; change both together.
    reader.feed("OKAYffff" + payload);
    ASSERT_TRUE(reader.next());
    const auto item = reader.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text.size(), kMaxHostPayload);
}

// Each line is cut at its first tab only, so "a\tb\tc" gives serial "a" and state "b\tc". States
// may hold spaces, semicolons and brackets, or be empty.
TEST(HostProtocol, DeviceListsKeepEachSerialAndItsStateTextWhole) {
    const std::string noPermissions =
        "no permissions (user in plugdev group; are your udev rules wrong?); see "
        "[http://developer.android.com/tools/device.html]";
    const struct {
        const char* what;
        std::string payload;
        std::vector<TrackedDevice> devices;
    } cases[] = {
        {"no device", "", {}},
        {"one phone", "127.0.0.1:5555\tdevice\n", {{"127.0.0.1:5555", "device"}}},
        {"every state as adb writes it",
         "127.0.0.1:5555\tdevice\n127.0.0.1:5556\toffline\n127.0.0.1:5557\tunauthorized\n"
         "127.0.0.1:5558\tconnecting\n127.0.0.1:5559\tauthorizing\nR58M\t" +
             noPermissions + "\n",
         {{"127.0.0.1:5555", "device"},
          {"127.0.0.1:5556", "offline"},
          {"127.0.0.1:5557", "unauthorized"},
          {"127.0.0.1:5558", "connecting"},
          {"127.0.0.1:5559", "authorizing"},
          {"R58M", noPermissions}}},
        {"a last line without its line feed",
         "emulator-5554\tdevice\nR58M\tsideload",
         {{"emulator-5554", "device"}, {"R58M", "sideload"}}},
        {"the state is all after the first tab", "a\tb\tc\n", {{"a", "b\tc"}}},
        {"an empty state", "127.0.0.1:5555\t\n", {{"127.0.0.1:5555", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto devices = parseDeviceList(c.payload);
        // Stops the test on a wrong count, since the loop below indexes both lists by the parsed
        // size.
        ASSERT_EQ(devices.size(), c.devices.size());
        for (std::size_t i = 0; i < devices.size(); ++i) {
            EXPECT_EQ(devices[i].serial, c.devices[i].serial);
            EXPECT_EQ(devices[i].state, c.devices[i].state);
        }
    }
}

// One bad line refuses the whole list, even after a good line, so a caller never gets part of it.
// In the third payload the second line feed ends a line with neither serial nor tab.
TEST(HostProtocol, DeviceListLinesWithoutSerialAndTabAreRefused) {
    const char* const payloads[] = {
        "127.0.0.1:5555 device\n",            // a space, not a tab (the long listing's shape)
        "\tdevice\n",                         // no serial
        "127.0.0.1:5555\tdevice\n\n",         // an empty line
        "127.0.0.1:5555\tdevice\ngarbage\n",  // a good line first
    };
    for (const char* payload : payloads) {
        SCOPED_TRACE(payload);
        EXPECT_THROW(parseDeviceList(payload), HostProtocolError);
    }
}

TEST(HostProtocol, VersionsAreFourHexDigits) {
    EXPECT_EQ(parseHostVersion("0029"), 41);
    EXPECT_EQ(parseHostVersion("001f"), 31);
    EXPECT_EQ(parseHostVersion("001F"), 31);
    EXPECT_EQ(parseHostVersion("ffff"), 0xffff);
    // "0x29" and " 029" have the right length but hold a character that is no hex digit; a lenient
    // number parser such as strtol would take both.
    for (const char* bad : {"", "29", "00290", "0x29", "zz29", " 029"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseHostVersion(bad), HostProtocolError);
    }
}

}  // namespace
}  // namespace kavori
