// adb's file-sync service on an emulated phone, byte by byte, and through a whole session.
#include <gtest/gtest.h>

#include <string>

#include "raw_adb_host.h"
#include "sim/adb_device_session.h"
#include "sim/sync_service.h"

namespace kavori::testing {
namespace {

using namespace kavori::sim;

// Feeds adb's file-sync protocol to an emulated phone, first straight into a SyncService and then
// wrapped in adb packets through an AdbDeviceSession. Small builders put requests and expected
// replies together from a four-letter id, a 32-bit number and, for some, a text; push strings them
// into a complete upload. The tests cut such byte streams at arbitrary places, as a connection
// may, and compare the replies. A shared PhoneCounters shows how many file bytes were taken.
std::string word(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
        // Least significant byte first: 1000 is 0x3E8 and gives E8 03 00 00. The shift binds
        // tighter than the &.
        bytes.push_back(static_cast<char>(value >> (8 * i) & 0xff));
    }
    return bytes;
}

// The length counts the bytes of the argument only, neither the eight-byte header nor a
// terminator.
std::string request(const std::string& id, const std::string& argument) {
    return id + word(static_cast<std::uint32_t>(argument.size())) + argument;
}

// "DONE"/"QUIT" carry a number where other requests carry a length.
std::string numbered(const std::string& id, std::uint32_t number) {
    return id + word(number);
}

std::string okay() {
    return "OKAY" + word(0);
}

// Mode, size and modification time; the emulated phone reports a time of 0.
std::string stat(std::uint32_t mode, std::uint32_t size) {
    return "STAT" + word(mode) + word(size) + word(0);
}

std::string fail(const std::string& message) {
    return request("FAIL", message);
}

// A push as adb sends it: SEND, the file in DATA chunks of at most 64 KiB, DONE.
std::string push(const std::string& path, std::size_t size) {
    // The mode is sent in decimal: 33188 is octal 0100644, a regular file with rw-r--r--, and a
    // later STAT must return it.
    std::string bytes = request("SEND", path + ",33188");
    for (std::size_t sent = 0; sent < size;) {
        // 200000 bytes make three chunks of 65536 and one of 3392. For size 0 the loop sends no
        // DATA, and DONE follows SEND directly.
        const std::size_t chunk = std::min<std::size_t>(size - sent, 64 * 1024);
        bytes += request("DATA", std::string(chunk, 'z'));
        sent += chunk;
    }
    return bytes + numbered("DONE", 1700000000);
}

TEST(SyncService, AnswersEachRequestWhateverPiecesItArrivesIn) {
    const struct {
        const char* why;
        std::string input;
        std::string replies;
        // What the last call of receive must return. It is false after QUIT and after any request
        // answered with FAIL.
        bool goesOn;
        std::uint64_t pushed;
    } cases[] = {
        {"a missing path is all zero", request("STAT", "/data/local/tmp/x"), stat(0, 0), true, 0},
        {"the push folder is a folder", request("STAT", "/data/local/tmp"), stat(040771, 4096),
         true, 0},
        {"a small push", push("/data/local/tmp/x", 1000), okay(), true, 1000},
        {"a push of several chunks, then its file is there",
         push("/data/local/tmp/x", 200000) + request("STAT", "/data/local/tmp/x"),
         okay() + stat(0100644, 200000), true, 200000},
        {"an empty file", push("/data/local/tmp/empty", 0), okay(), true, 0},
        {"two pushes in a row", push("/data/local/tmp/a", 10) + push("/data/local/tmp/b", 20),
         okay() + okay(), true, 30},
        {"quit ends the service", request("STAT", "/") + numbered("QUIT", 0), stat(040771, 4096),
         false, 0},
        {"a folder cannot be written", push("/data/local/tmp", 5),
         fail("cannot write '/data/local/tmp'"), false, 0},
        {"a chunk over 64 KiB breaks the protocol",
         request("SEND", "/x,420") + "DATA" + word(64 * 1024 + 1), fail("data chunk too large"),
         false, 0},
        {"pulling finds nothing", request("RECV", "/data/local/tmp/x"),
         fail("remote object '/data/local/tmp/x' does not exist"), false, 0},
        {"an unknown request", request("ABCD", ""), fail("unknown sync request"), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Whole, then in pieces of 1, 7 and 8 bytes: the replies are the same.
        for (std::size_t piece : {c.input.size(), std::size_t(1), std::size_t(7), std::size_t(8)}) {
            SCOPED_TRACE(piece);
            // New for each piece size, so that neither files nor counts from the previous run are
            // left over.
            auto counters = std::make_shared<PhoneCounters>();
            SyncService service(counters);
            std::string replies;
            bool goesOn = true;
            // Stops at the first false: the service has ended, and the rest of the input is not
            // offered to it.
            for (std::size_t at = 0; at < c.input.size() && goesOn; at += piece) {
                goesOn = service.receive(std::string_view(c.input).substr(at, piece), replies);
            }
            EXPECT_EQ(replies, c.replies);
            EXPECT_EQ(goesOn, c.goesOn);
            EXPECT_EQ(counters->pushedBytes.load(), c.pushed);
        }
    }
}

TEST(SyncService, ASessionOpensItCarriesItInWritesAndClosesItOnQuit) {
    auto counters = std::make_shared<PhoneCounters>();
    AdbDeviceSession session(0, "Kavori-Phone-0", counters);
    std::string out;
    ASSERT_TRUE(session.receive(hostConnect(4096), out));
    out.clear();
    // The zero byte is added by hand because a std::string made from the literal does not include
    // its terminator. 5 is the host's number for the stream; the phone's own number comes back in
    // arg0 and addresses the writes below.
    ASSERT_TRUE(session.receive(packet(kAdbOpen, 5, 0, std::string("sync:") + '\0'), out));
    auto replies = takePackets(out);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].header.command, kAdbOkay);
    const std::uint32_t deviceId = replies[0].header.arg0;

    // The push's bytes over several WRTEs, split anywhere.
    const std::string stream = push("/data/local/tmp/x", 150000) + numbered("QUIT", 0);
    std::string received;
    std::size_t acknowledged = 0;
    bool closed = false;
    std::size_t writes = 0;
    for (std::size_t at = 0; at < stream.size(); at += 4000, ++writes) {
        // The phone may close only after the last write, which carries QUIT.
        ASSERT_FALSE(closed);
        ASSERT_TRUE(session.receive(packet(kAdbWrte, 5, deviceId, stream.substr(at, 4000)), out));
        for (const AdbPacket& reply : takePackets(out)) {
            if (reply.header.command == kAdbWrte) {
                received += reply.payload;
                // The host must acknowledge the phone's write too. What this releases is added to
                // out and read in the next round, or after the loop if this was the last.
                ASSERT_TRUE(session.receive(packet(kAdbOkay, 5, deviceId), out));
            } else if (reply.header.command == kAdbOkay) {
                ++acknowledged;
            } else {
                EXPECT_EQ(reply.header.command, kAdbClse);
                closed = true;
            }
        }
    }
    for (const AdbPacket& reply : takePackets(out)) {  // what our last OKAY let out
        closed = closed || reply.header.command == kAdbClse;
    }
    // One OKAY for each write, however the sync requests are spread over them.
    EXPECT_EQ(acknowledged, writes);
    EXPECT_TRUE(closed);
    // DONE is answered once, QUIT not at all.
    EXPECT_EQ(received, okay());
    EXPECT_EQ(counters->pushedBytes.load(), 150000u);
    EXPECT_EQ(session.openStreams(), 0u);
    // The count is the phone's: a shell on the session reports it.
    out.clear();
    ASSERT_TRUE(session.receive(packet(kAdbOpen, 6, 0, "shell:kavori-pushed"), out));
    replies = takePackets(out);
    // The OKAY for the opening, then the output. No close has come yet, as the host has not
    // acknowledged the output.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].payload, "150000\n");
}

}  // namespace
}  // namespace kavori::testing
