// The device side of adb's transport, driven in memory as a host would drive it.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "raw_adb_host.h"
#include "sim/adb_device_session.h"
#include "sim/shell_command.h"

namespace kavori::testing {
namespace {

using namespace kavori::sim;

// Byte i has the value i % 251, so byte 250 is 250 and byte 251 is 0 again. Since 251 divides
// neither 1000 nor 4096, the chunk limits used below, a full chunk that went missing or came twice
// would shift the rest: leaving out 4096 bytes moves the values on by 4096 % 251 = 80. A
// comparison of lengths alone would not show swapped chunks; this pattern does.
std::string expectedPattern(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<char>(i % 251));
    }
    return bytes;
}

// Feeds `bytes` to the session and returns every message it answers with.
std::vector<AdbPacket> feed(AdbDeviceSession& session, const std::string& bytes) {
    std::string out;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. A failure here is recorded and the caller still gets the packets.
    EXPECT_TRUE(session.receive(bytes, out));
    std::vector<AdbPacket> packets = takePackets(out);
    // takePackets() leaves an incomplete tail in `out`, so any rest means that the session wrote
    // half a message.
    EXPECT_TRUE(out.empty()) << "a partial message was produced";
    for (const auto& p : packets) {
        EXPECT_TRUE(p.header.magicMatches());
        EXPECT_EQ(p.header.checksum, adbChecksum(p.payload));
        EXPECT_EQ(p.header.length, p.payload.size());
    }
    return packets;
}

// The CNXN reply is checked by feed() and then dropped, so callers start with an empty exchange.
// `hostMaxPayload` is what the host announces in its CNXN, and it bounds the WRTE payloads that
// the session may send back.
AdbDeviceSession connectedSession(int phone, std::uint32_t hostMaxPayload = 1024 * 1024) {
    AdbDeviceSession session(phone);
    feed(session, hostConnect(hostMaxPayload));
    return session;
}

// Opens `service` as host stream `hostId` and collects its whole output, acknowledging every WRTE
// and checking that exactly one message is in flight at a time.
std::string runService(AdbDeviceSession& session, const std::string& service,
                       std::uint32_t hostId) {
    // The service name ends in a NUL here, while other tests open without one; the session has to
    // take both forms.
    auto replies = feed(session, packet(kAdbOpen, hostId, 0, service + '\0'));
    // A refusal is either a CLSE or, before the connect, no answer at all. Both give the marker
    // text, which no expected output equals.
    if (replies.empty() || replies[0].header.command != kAdbOkay) {
        return "<refused>";
    }
    const std::uint32_t deviceId = replies[0].header.arg0;
    EXPECT_EQ(replies[0].header.arg1, hostId);
    // With the OKAY gone, one message must remain: the first WRTE, or the CLSE of a service that
    // writes nothing.
    replies.erase(replies.begin());
    std::string output;
    for (;;) {
        // Guards replies[0] as well as the protocol: two messages mean the session did not wait
        // for an OKAY, none means the stream stalled, and the loop would have nothing left to
        // acknowledge.
        if (replies.size() != 1) {
            ADD_FAILURE() << service << ": " << replies.size() << " messages at once";
            return output;
        }
        const AdbPacket& reply = replies[0];
        EXPECT_EQ(reply.header.arg0, deviceId);
        EXPECT_EQ(reply.header.arg1, hostId);
        if (reply.header.command == kAdbClse) {
            return output;
        }
        EXPECT_EQ(reply.header.command, kAdbWrte);
        output += reply.payload;
        // The OKAY releases the next WRTE or the final CLSE. For "shell:echo hi" the replies are
        // OKAY and WRTE "hi\n", then CLSE after this acknowledgement.
        replies = feed(session, packet(kAdbOkay, hostId, deviceId));
    }
}

TEST(AdbDeviceSession, AnswersTheHostsConnectWithItsBannerVersionAndLimit) {
    AdbDeviceSession session(7);
    const auto replies = feed(session, hostConnect());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(adbCommandName(replies[0].header.command), "CNXN");
    // hostConnect() offers 0x01000001. In adb's protocol the lower of the two versions applies,
    // and at 0x01000000 payload checksums still count, which is why feed() compares them.
    EXPECT_EQ(replies[0].header.arg0, 0x01000000u);
    EXPECT_EQ(replies[0].header.arg1, AdbDeviceSession::kMaxPayload);
    EXPECT_EQ(replies[0].payload,
              "device::ro.product.name=kavori_7;ro.product.model=Kavori-Phone-7;"
              "ro.product.device=kavori_7;");
    EXPECT_TRUE(session.connected());
}

TEST(AdbDeviceSession, ThePhonesModelIsTheServicesNameInItsBannerAndGetprop) {
    // The banner cannot carry ':' (the host splits the banner there), ';' (ends a property), '='
    // (the host drops a property with two) or control characters; getprop's answer is one line.
    const struct {
        std::string model;
        std::string inBanner;
        std::string byGetprop;
    } cases[] = {
        {"Samsung-A52-01", "Samsung-A52-01", "Samsung-A52-01"},
        {"Xiaomi-Redmi Note 10-03", "Xiaomi-Redmi Note 10-03", "Xiaomi-Redmi Note 10-03"},
        {"Máy-A;B=C:D-07", "Máy-A_B_C_D-07", "Máy-A;B=C:D-07"},
        {"tab\there-line\r\nbreak-\x7F-0", "tab_here-line__break-_-0", "tab_here-line__break-_-0"},
        {"--", "--", "--"},
    };
    // Each model is tried on the two text functions alone and then through a whole session, so a
    // session that skipped one of them would fail. Every control byte becomes one '_', hence two
    // for "\r\n" and one for 0x7F, while the UTF-8 bytes of "á" pass unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(bannerPropertyText(c.model), c.inBanner);
        EXPECT_EQ(propertyLineText(c.model), c.byGetprop);
        AdbDeviceSession session(2, c.model);
        const auto replies = feed(session, hostConnect());
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].payload, "device::ro.product.name=kavori_2;ro.product.model=" +
                                          c.inBanner + ";ro.product.device=kavori_2;");
        EXPECT_EQ(runService(session, "shell:getprop ro.product.model", 1), c.byGetprop + "\n");
        // Without a name getprop lists the properties as "[name]: [value]" lines, and the model
        // there must be the same text as in the single answer.
        EXPECT_NE(runService(session, "shell:getprop", 2)
                      .find("[ro.product.model]: [" + c.byGetprop + "]\n"),
                  std::string::npos);
    }
    // A renamed phone answers with its new model at once.
    AdbDeviceSession session(4, "Samsung-A52-01");
    feed(session, hostConnect());
    // The banner has already gone out by now, so only getprop can show the change. The product
    // name is built from the phone's index, not from its model, and stays as it was.
    session.setModel("Oppo-A15-04");
    EXPECT_EQ(runService(session, "shell:getprop ro.product.model", 1), "Oppo-A15-04\n");
    EXPECT_EQ(runService(session, "shell:getprop ro.product.name", 2), "kavori_4\n");
}

TEST(AdbDeviceSession, ShellServicesWriteTheirOutputAndClose) {
    const struct {
        std::string service;
        std::string output;
    } cases[] = {
        {"shell:echo hi", "hi\n"},
        {"shell:echo  'two  spaces'   \"and\" more", "two  spaces and more\n"},
        {"shell:getprop ro.product.model", "Kavori-Phone-3\n"},
        {"shell:getprop ro.product.name", "kavori_3\n"},
        {"shell:getprop no.such.property", "\n"},
        {"shell:true", ""},
        {"exec:echo raw", "raw\n"},
        {"shell:kavori-bulk 1000", expectedPattern(1000)},
        {"shell:kavori-bulk 0", ""},
        {"shell:frobnicate now", "/system/bin/sh: frobnicate: inaccessible or not found\n"},
    };
    // One session serves all ten cases in turn, with host ids 10 to 19, so a stream that left
    // something behind would disturb the next. Created without a model, phone 3 answers with the
    // default built from its index.
    AdbDeviceSession session = connectedSession(3);
    std::uint32_t hostId = 10;
    for (const auto& c : cases) {
        EXPECT_EQ(runService(session, c.service, hostId++), c.output) << c.service;
    }
    EXPECT_EQ(session.openStreams(), 0u);
}

TEST(AdbDeviceSession, RefusesOtherServicesAndEverythingBeforeTheConnect) {
    AdbDeviceSession session(0);
    // An OPEN before the CNXN is dropped silently, yet receive() still returns true: the
    // connection stays usable and the connect that follows works.
    EXPECT_TRUE(feed(session, packet(kAdbOpen, 5, 0, std::string("shell:echo hi") + '\0')).empty());
    feed(session, hostConnect());
    // "shell,v2,raw:" is the form adb uses towards devices that announce the shell_v2 feature. The
    // banner here announces no features, so only the plain "shell:" and "exec:" forms need to
    // work.
    for (const char* service : {"framebuffer:", "shell,v2,raw:echo hi", "tcpip:5555", "reboot:"}) {
        const auto replies = feed(session, packet(kAdbOpen, 9, 0, std::string(service) + '\0'));
        ASSERT_EQ(replies.size(), 1u) << service;
        EXPECT_EQ(replies[0].header.command, kAdbClse) << service;
        // No device stream came into being, so the CLSE carries 0 as its sender and the host's id
        // as its receiver.
        EXPECT_EQ(replies[0].header.arg0, 0u);
        EXPECT_EQ(replies[0].header.arg1, 9u);
    }
}

TEST(AdbDeviceSession, BulkHonoursTheHostsPayloadLimitAndWaitsForEachOkay) {
    AdbDeviceSession session = connectedSession(0, 4096);
    auto replies = feed(session, packet(kAdbOpen, 1, 0, "shell:kavori-bulk 100000"));
    ASSERT_EQ(replies.size(), 2u);  // OKAY and the first WRTE
    const std::uint32_t deviceId = replies[0].header.arg0;
    std::string received;
    // At 4096 bytes a message, 100000 bytes need at least 25 rounds: 24 full ones make 98304, and
    // 1696 bytes are left. The size check at the end of each round keeps back() valid, and the
    // CLSE after the last OKAY ends the loop.
    while (replies.back().header.command == kAdbWrte) {
        ASSERT_LE(replies.back().payload.size(), 4096u);
        received += replies.back().payload;
        // Nothing more until the host acknowledges.
        EXPECT_TRUE(feed(session, "").empty());
        replies = feed(session, packet(kAdbOkay, 1, deviceId));
        ASSERT_EQ(replies.size(), 1u);
    }
    EXPECT_EQ(replies.back().header.command, kAdbClse);
    EXPECT_EQ(received, expectedPattern(100000));
}

TEST(AdbDeviceSession, SeveralStreamsRunAtOnce) {
    AdbDeviceSession session = connectedSession(0, 1000);
    std::map<std::uint32_t, std::uint32_t> hostOf;  // device id -> host id
    std::map<std::uint32_t, std::string> outputs;   // by host id
    std::string opens;
    const std::map<std::uint32_t, std::string> services = {
        {1, "shell:kavori-bulk 5000"}, {2, "shell:echo second"}, {3, "shell:kavori-bulk 2500"}};
    // All three OPENs go out in a single receive() call, so the session must handle several
    // messages from one read.
    for (const auto& [id, service] : services) {
        opens += packet(kAdbOpen, id, 0, service);
    }
    std::set<std::uint32_t> closed;
    std::vector<AdbPacket> replies = feed(session, opens);
    while (closed.size() < services.size()) {
        // A round without replies while streams are still open would repeat forever; this ends the
        // test instead.
        ASSERT_FALSE(replies.empty());
        std::string okays;
        for (const auto& reply : replies) {
            if (reply.header.command == kAdbOkay) {
                hostOf[reply.header.arg0] = reply.header.arg1;
            } else if (reply.header.command == kAdbWrte) {
                ASSERT_LE(reply.payload.size(), 1000u);
                outputs[reply.header.arg1] += reply.payload;
                // Each WRTE is answered on its own stream, with the ids swapped because sender and
                // receiver change places. The OKAYs are sent together, so the streams advance side
                // by side and the short echo closes while the bulk ones go on.
                okays += packet(kAdbOkay, reply.header.arg1, reply.header.arg0);
            } else if (reply.header.command == kAdbClse) {
                // insert() reports false for an id already present, so a second CLSE for the same
                // stream fails here.
                EXPECT_TRUE(closed.insert(reply.header.arg1).second);
            }
        }
        replies = feed(session, okays);
    }
    EXPECT_EQ(outputs[1], expectedPattern(5000));
    EXPECT_EQ(outputs[2], "second\n");
    EXPECT_EQ(outputs[3], expectedPattern(2500));
}

TEST(AdbDeviceSession, MessagesMayArriveInAnyPieces) {
    AdbDeviceSession whole(1);
    AdbDeviceSession byteByByte(1);
    const std::string bytes =
        hostConnect() + packet(kAdbOpen, 4, 0, std::string("shell:echo pieces") + '\0');
    std::string wholeOut;
    ASSERT_TRUE(whole.receive(bytes, wholeOut));
    std::string pieceOut;
    for (char c : bytes) {
        // `pieceOut` is never cleared: receive() appends, and the sum over all calls must equal
        // what one call gave.
        ASSERT_TRUE(byteByByte.receive(std::string(1, c), pieceOut));
    }
    EXPECT_EQ(pieceOut, wholeOut);
    // There is no CLSE yet, as it waits for the host's OKAY to the WRTE.
    EXPECT_EQ(takePackets(wholeOut).size(), 3u);  // CNXN, OKAY, WRTE
}

TEST(AdbDeviceSession, HostInputIsAcknowledgedAndAHostCloseEndsTheStream) {
    AdbDeviceSession session = connectedSession(0, 4096);
    // Large enough that the stream is still open, with its first WRTE unacknowledged, when the
    // host writes and closes below.
    auto replies = feed(session, packet(kAdbOpen, 8, 0, "shell:kavori-bulk 1000000"));
    const std::uint32_t deviceId = replies[0].header.arg0;
    replies = feed(session, packet(kAdbWrte, 8, deviceId, "typed input"));
    // Just the OKAY for the host's data: the input does not count as an acknowledgement, so no
    // further WRTE may come along.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header.command, kAdbOkay);
    EXPECT_EQ(replies[0].header.arg0, deviceId);
    EXPECT_EQ(replies[0].header.arg1, 8u);
    EXPECT_TRUE(feed(session, packet(kAdbClse, 8, deviceId)).empty());
    EXPECT_EQ(session.openStreams(), 0u);
    // A late OKAY for a closed stream can cross the CLSE on the wire. It is ignored and must not
    // end the connection, which feed() checks through receive()'s result.
    EXPECT_TRUE(feed(session, packet(kAdbOkay, 8, deviceId)).empty());
}

TEST(AdbDeviceSession, ABrokenHeaderEndsTheConnection) {
    std::string badMagic = packet(kAdbOpen, 1, 0, "shell:true");
    // The header is six little-endian 32-bit words, and bytes 20 to 23 are the magic, the command
    // with all bits inverted. One flipped bit is enough to break the match.
    badMagic[20] ^= 0x01;
    std::string tooLong = packet(kAdbWrte, 1, 1);
    // Byte 14 is the third byte of the length word, so the length turns from 0 into 0x7f0000 =
    // 8323072. The magic covers only the command and still matches, which leaves the length as the
    // reason for the refusal. It must come from the header alone, without waiting for the payload.
    tooLong[14] = 0x7f;  // a length of several MiB
    for (const std::string& bytes : {badMagic, tooLong}) {
        AdbDeviceSession session = connectedSession(0);
        std::string out;
        EXPECT_FALSE(session.receive(bytes, out));
    }
}

}  // namespace
}  // namespace kavori::testing
