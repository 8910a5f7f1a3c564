#include "relay/phone_probe.h"

#include "net/socket.h"

namespace kavori {

bool phoneAnswers(const std::string& host, int port, std::chrono::milliseconds bound) {
    try {
        connectTcpWithin(host, port, bound);
        return true;
    } catch (const SocketError&) {
        return false;
    }
}

}  // namespace kavori
