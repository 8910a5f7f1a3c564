#include "relay/free_port.h"

#include <random>

#include "relay/socket.h"

namespace kavori {

int findFreePort() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> draw(kLowestRelayPort, kHighestRelayPort);
    for (;;) {
        const int port = draw(generator);
        if (probeBind("127.0.0.1", port)) {
            return port;
        }
    }
}

}  // namespace kavori
