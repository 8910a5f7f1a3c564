#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <set>

#include "relay/free_port.h"
#include "relay/peer_check.h"
#include "relay/socket.h"
#include "relay/system_resolver.h"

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
