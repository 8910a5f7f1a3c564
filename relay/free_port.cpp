#include "relay/free_port.h"

#include <random>
#include <string>

#include "net/socket.h"

namespace kavori {

bool isEmulatorPort(int port) {
    return port >= kFirstEmulatorPort && port <= kLastEmulatorPort;
}

bool isRelayPort(int port) {
    return port >= kLowestRelayPort && port <= kHighestRelayPort && !isEmulatorPort(port);
}

int drawRandomPort() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> draw(kLowestRelayPort, kHighestRelayPort);
    return draw(generator);
}

int drawStablePort() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> draw(kLowestRelayPort, kHighestStableRelayPort);
    return draw(generator);
}

int findFreePort(const PortSource& source) {
    for (int failed = 0; failed < kMaxFailedPortDraws; ++failed) {
        const int port = source ? source() : drawRandomPort();
        if (isRelayPort(port) && probeBind("127.0.0.1", port)) {
            return port;
        }
    }
    throw SocketError("find a free relay port: " + std::to_string(kMaxFailedPortDraws) +
                          " draws in a row were taken or out of bounds",
                      0);
}

}  // namespace kavori
