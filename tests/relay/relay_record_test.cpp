#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "diagnostic_capture.h"
#include "free_port.h"
#include "lookup.h"
#include "peer_check.h"
#include "relay_record.h"
#include "socket.h"
#include "system_resolver.h"
#include "threads.h"

namespace kavori {
namespace {

using nlohmann::json;

json recordWith(const json& endpoint) {
    return json::array({7, "01", "Samsung", "A52", endpoint, "2024-05-01", 1});
}

// A reply nested a hundred thousand deep, read on a thread with a worker's stack as a relay group
// reads it: it is refused before anything recurses through it (its endpoint's text alone once
// took the thread past its stack).
TEST(RelayRecord, AReplyNestedFarPastAnyRealOneIsRefusedOnAWorkerStack) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string body = R"({"data":[[0,"01","Samsung","A52",)" + deep + ",1,1]]}";
    struct Outcome {
        std::atomic<bool> done{false};
        std::atomic<bool> refused{false};
    };
    auto* outcome = new Outcome;  // the thread may outlive a failed wait
    ASSERT_TRUE(startDetached("deep-reply", [body, outcome] {
        const LookupResult result = interpretRentedPhonesReply({true, 200, body, {}});
        if (result.isDocument()) {
            const auto data = result.document.find("data");
            for (const json& record : *data) {
                parseRelayRecord(record);
            }
        }
        outcome->refused = result.kind == LookupResult::Kind::Sai_Token;
        outcome->done = true;
    }));
    ASSERT_TRUE(testing::eventually([outcome] { return outcome->done.load(); }));
    EXPECT_TRUE(outcome->refused);
}

TEST(RelayRecord, ReadsNameEndpointExpiryAndStatus) {
    const auto record = parseRelayRecord(
        json::array({7, "01", "Samsung", "A52", "10.0.0.7:555", {{"d", 1}}, nullptr, "extra"}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "Samsung-A52-01");
    EXPECT_EQ(record->remoteHost, "10.0.0.7");
    EXPECT_EQ(record->remotePort, 555);
    EXPECT_EQ(record->remoteEndpoint(), "10.0.0.7:555");
    EXPECT_EQ(record->expiry, json({{"d", 1}}));
    EXPECT_TRUE(record->status.is_null());
}

TEST(RelayRecord, PortTextIsReadAsDecimalAndWrittenBackFromItsValue) {
    struct Case {
        const char* endpoint;
        int port;
        const char* written;
    };
    const Case cases[] = {
        {"h:555", 555, "h:555"},
        {"h:0555", 555, "h:555"},   // leading zeros go
        {"h: 555 ", 555, "h:555"},  // so do blanks around the digits
        {"h:+80", 80, "h:80"},      // a sign is part of a decimal integer
        {"h:-1", -1, "h:-1"},       // out of range: accepted here, refused per connection
        {"h:-0", 0, "h:0"},
        {"h:70000", 70000, "h:70000"},
        {"h:99999999999999999999", 2147483647, "h:99999999999999999999"},
        {"phone.example:5555", 5555, "phone.example:5555"},
        {":5555", 5555, ":5555"},  // an empty host fails at connect time, not here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        const auto record = parseRelayRecord(recordWith(c.endpoint));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->remotePort, c.port);
        EXPECT_EQ(record->remoteEndpoint(), c.written);
    }
}

TEST(RelayRecord, RefusesRecordsARelayCannotBeBuiltFrom) {
    const json cases[] = {
        recordWith("10.0.0.7"),                                    // no port
        recordWith("10.0.0.7:555:1"),                              // two colons
        recordWith("10.0.0.7:"),                                   // empty port text
        recordWith("10.0.0.7:5a5"),                                // not decimal
        recordWith("10.0.0.7:0x1f"),                               //
        recordWith("10.0.0.7:5 5"),                                // blank inside
        recordWith("10.0.0.7:+"),                                  // sign alone
        recordWith(5555),                                          // a number's text has no colon
        json::array({7, 1, "Samsung", "A52", "h:1", "e", "s"}),    // element 1 a number
        json::array({7, "01", nullptr, "A52", "h:1", "e", "s"}),   // element 2 null
        json::array({7, "01", "Samsung", true, "h:1", "e", "s"}),  // element 3 a boolean
        json::array({7, "01", "Samsung", "A52", "h:1", "e"}),      // status missing
        json::array(),
        json::object({{"1", "01"}}),
        json("7,01,Samsung,A52,h:1,e,s"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump());
        EXPECT_FALSE(parseRelayRecord(c));
    }
}

TEST(PeerCheck, ServesOnlyThisMachine) {
    struct Case {
        const char* peer;
        const char* localHost;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "192.168.1.20", true},
        {"127.0.1.1", "192.168.1.20", true},
        {"127.255.255.254", "10.0.0.2", true},
        {"192.168.1.20", "192.168.1.20", true},   // the machine's own network address
        {"192.168.1.21", "192.168.1.20", false},  // a neighbour on the same network
        {"10.0.0.7", "127.0.0.1", false},
        {"128.0.0.1", "127.0.0.1", false},
        {"126.255.255.255", "127.0.0.1", false},
        {"0.0.0.0", "127.0.0.1", false},
        {"", "", false},
        {"127.0.0.1.5", "127.0.0.1", false},
        {"1270.0.0.1", "127.0.0.1", false},
        {"192.168.1.20", "not an address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " on " + c.localHost);
        EXPECT_EQ(isLocalPeer(c.peer, c.localHost), c.allowed);
    }
}

TEST(PeerCheck, ShowsPeerAsAddressAndPortPair) {
    EXPECT_EQ(peerText("127.0.0.1", 54321), "('127.0.0.1', 54321)");
}

TEST(FreePort, DrawsBindablePortsAcrossTheWholeRange) {
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        const int port = findFreePort();
        ASSERT_GE(port, 1024);
        ASSERT_LE(port, 65535);
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 150u);  // drawn at random, not counted up
    // What it returns is free: a listener can take it at once.
    const int port = findFreePort();
    Socket listener = openListener("127.0.0.1", port, 5);
    EXPECT_EQ(localPort(listener), port);
}

TEST(Listener, CarriesTheReuseOptionThatKeepsItsPortItsOwn) {
    // Windows: SO_EXCLUSIVEADDRUSE, and not SO_REUSEADDR, which there would let a second socket
    // take the listening port. Linux: SO_REUSEADDR, which never does. Read back from the socket:
    // a second bind proves nothing under wine, which runs on Linux sockets.
#ifdef _WIN32
    const int option = SO_EXCLUSIVEADDRUSE;
#else
    const int option = SO_REUSEADDR;
#endif
    const auto optionOf = [](const Socket& socket, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(
            getsockopt(socket.get(), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &length),
            0);
        return value;
    };
    for (const int port : {0, findFreePort()}) {
        SCOPED_TRACE(port);
        Socket listener = openListener("127.0.0.1", port, 5);
        EXPECT_NE(optionOf(listener, option), 0);
#ifdef _WIN32
        EXPECT_EQ(optionOf(listener, SO_REUSEADDR), 0);
#endif
    }
    // A socket made without it reads back as off: the read-back tells the two apart.
    initializeSockets();
    Socket plain(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(plain.valid());
    EXPECT_EQ(optionOf(plain, option), 0);
}

TEST(SystemResolver, GivesAnIpv4AddressOfThisMachine) {
    const ResolvedAddress own = makeSystemResolver()->ownAddress();
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_TRUE(isLocalPeer(own.address, own.address)) << own.address << " is not dotted IPv4";
    // The machine's own address can be listened on.
    Socket listener = openListener(own.address, 0, 5);
    EXPECT_GT(localPort(listener), 0);
}

TEST(AcceptFailures, OnlyABrokenListenerEndsServing) {
    struct Case {
        int code;
        AcceptFailure expected;
    };
    const Case cases[] = {
#ifdef _WIN32
        {WSAECONNRESET, AcceptFailure::SkipConnection},
        {WSAEINTR, AcceptFailure::SkipConnection},
        {WSAEWOULDBLOCK, AcceptFailure::SkipConnection},
        {WSAEMFILE, AcceptFailure::PauseThenContinue},
        {WSAENOBUFS, AcceptFailure::PauseThenContinue},
        {WSAENOTSOCK, AcceptFailure::EndServing},
        {WSAEINVAL, AcceptFailure::EndServing},
        {WSAEFAULT, AcceptFailure::EndServing},
        {WSANOTINITIALISED, AcceptFailure::EndServing},
#else
        {ECONNABORTED, AcceptFailure::SkipConnection},
        {EPROTO, AcceptFailure::SkipConnection},
        {EPERM, AcceptFailure::SkipConnection},
        {EINTR, AcceptFailure::SkipConnection},
        {EAGAIN, AcceptFailure::SkipConnection},
        {EWOULDBLOCK, AcceptFailure::SkipConnection},
        {EMFILE, AcceptFailure::PauseThenContinue},
        {ENFILE, AcceptFailure::PauseThenContinue},
        {ENOBUFS, AcceptFailure::PauseThenContinue},
        {ENOMEM, AcceptFailure::PauseThenContinue},
        {EBADF, AcceptFailure::EndServing},
        {EINVAL, AcceptFailure::EndServing},
        {ENOTSOCK, AcceptFailure::EndServing},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(classifyAcceptError(c.code), c.expected);
    }
}

}  // namespace
}  // namespace kavori
