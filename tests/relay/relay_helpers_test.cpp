#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>

#include "net/socket.h"
#include "net/system_resolver.h"
#include "relay/free_port.h"
#include "relay/peer_check.h"
#include "relay_test_support.h"

namespace kavori {
namespace {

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

TEST(FreePort, RelayPortsLeaveOutWhatAdbScansForEmulators) {
    struct Case {
        int port;
        bool relay;
    };
    const Case cases[] = {
        {1023, false}, {1024, true},  {5553, true},   {5554, false}, {5555, false}, {5585, false},
        {5586, true},  {65535, true}, {65536, false}, {0, false},    {-1, false},   {30000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(isRelayPort(c.port), c.relay);
    }
}

// A port that nothing holds now: the system's pick for a listener that is closed again.
int portFreeNow() {
    Socket listener = openListener("127.0.0.1", 0, 1);
    return localPort(listener);
}

TEST(FreePort, GivesUpAfterAThousandFailedDrawsInARow) {
    // A port that stays taken on the probe's address while the test runs.
    Socket holder = openListener("127.0.0.1", 0, 1);
    const int held = localPort(holder);
    struct Case {
        const char* name;
        std::function<int(int draw)> source;  // draw counts from 0
        int draws;                            // how many the probe takes
        bool found;                           // whether it then gives the last draw
    };
    const Case cases[] = {
        {"emulator ports, then a free one",
         [](int draw) { return draw < 999 ? 5554 + draw % 32 : portFreeNow(); }, 1000, true},
        {"taken ports and emulator ports in turn, then a free one",
         [held](int draw) { return draw < 999 ? (draw % 2 == 0 ? held : 5585) : portFreeNow(); },
         1000, true},
        {"only emulator ports", [](int draw) { return 5554 + draw % 32; }, 1000, false},
        {"only a taken port", [held](int) { return held; }, 1000, false},
        {"only ports out of bounds",
         [](int draw) { return draw % 3 == 0   ? 0
                               : draw % 3 == 1 ? 1023
                                               : 65536; }, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int draws = 0;
        int last = 0;
        const PortSource source = [&] { return last = c.source(draws++); };
        if (c.found) {
            EXPECT_EQ(findFreePort(source), last);
            EXPECT_FALSE(last >= 5554 && last <= 5585);
        } else {
            EXPECT_THROW(findFreePort(source), SocketError);
        }
        EXPECT_EQ(draws, c.draws);
    }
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

TEST(BoundedConnect, ConnectsAndHandsBackABlockingConnection) {
    testing::TestPhone phone;
    Socket client = connectTcpWithin("127.0.0.1", phone.port(), std::chrono::seconds(20));
    Socket accepted = phone.accept();
    ASSERT_TRUE(accepted.valid());
#ifndef _WIN32
    // Windows cannot tell a socket's blocking mode; the POSIX build checks it here.
    EXPECT_EQ(fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
#endif
    sendAll(client, "up", 2);
    std::string got;
    ASSERT_TRUE(testing::readExactly(accepted, 2, got));
    EXPECT_EQ(got, "up");
    sendAll(accepted, "down", 4);
    ASSERT_TRUE(testing::readExactly(client, 4, got));
    EXPECT_EQ(got, "down");
}

TEST(BoundedConnect, FailuresBeforeTheBoundComeWithTheirOwnError) {
    const int closedPort = portFreeNow();  // nothing listens there
    struct Case {
        std::string host;
        int port;
        int code;
        const char* text;
    };
    const Case cases[] = {
        // Refused at once: the error is the refusal, not the bound running out.
        {"127.0.0.1", closedPort, testing::kConnectionRefused, "connect to 127.0.0.1:"},
        {"127.0.0.1", 70000, 0, "port outside 0 to 65535"},
        {"127.0.0.1", -1, 0, "port outside 0 to 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        try {
            connectTcpWithin(c.host, c.port, std::chrono::seconds(60));
            ADD_FAILURE() << "connected";
        } catch (const SocketError& error) {
            EXPECT_EQ(error.code(), c.code) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
    }
}

TEST(BoundedConnect, GivesUpAtTheBoundWhenNoAnswerComes) {
    // A listener that never accepts, with its queue filled: the system drops further
    // connection requests unanswered, and a connect then waits for an answer.
    Socket listener = openListener("127.0.0.1", 0, 0);
    const int port = localPort(listener);
    std::vector<Socket> queued;
    constexpr auto kBound = std::chrono::milliseconds(300);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        try {
            queued.push_back(connectTcpWithin("127.0.0.1", port, kBound));
        } catch (const SocketError& error) {
            if (error.code() != testing::kTimedOut) {
                // Windows refuses requests past a full queue: no unanswered connect there.
                GTEST_SKIP() << "the queue does not hold requests unanswered: " << error.what();
            }
            const auto waited = std::chrono::steady_clock::now() - started;
            EXPECT_GE(waited, kBound);
            // Far below the system's own connect time-out (about two minutes on Linux).
            EXPECT_LT(waited, std::chrono::seconds(30));
            EXPECT_NE(std::string(error.what()).find("no answer within 300 ms"), std::string::npos)
                << error.what();
            return;
        }
    }
    ADD_FAILURE() << "every connect was taken into a queue of " << queued.size();
}

}  // namespace
}  // namespace kavori
