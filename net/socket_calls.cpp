// The socket layer's system calls that Winsock shares with BSD sockets, written once for both
// platforms; what differs is in socket_posix.cpp or socket_windows.cpp.
#include "net/socket_system.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "net/socket_primitives.h"

namespace kavori::platform {
namespace {

static_assert(sizeof(in_addr) == sizeof(Ipv4Address::bytes), "an IPv4 address is four bytes");

sockaddr_in socketAddress(const Ipv4Address& address, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&result.sin_addr, address.bytes, sizeof address.bytes);
    return result;
}

// The level and name of an option.
void systemOption(SocketOption option, int& level, int& name) {
    level = IPPROTO_TCP;
    switch (option) {
        case SocketOption::NoDelay:
            name = TCP_NODELAY;
            break;
        case SocketOption::KeepAlive:
            level = SOL_SOCKET;
            name = SO_KEEPALIVE;
            break;
        case SocketOption::KeepAliveIdle:
            name = kKeepAliveIdleOption;
            break;
        case SocketOption::KeepAliveInterval:
            name = TCP_KEEPINTVL;
            break;
        case SocketOption::KeepAliveProbes:
            name = TCP_KEEPCNT;
            break;
        case SocketOption::ListenerReuse:
            level = SOL_SOCKET;
            name = kListenerReuseOption;
            break;
    }
}

}  // namespace

bool parseDotted(const std::string& dotted, Ipv4Address& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, dotted.c_str(), &parsed) != 1) {
        return false;
    }
    std::memcpy(address.bytes, &parsed, sizeof address.bytes);
    return true;
}

std::string dottedText(const Ipv4Address& address) {
    in_addr value{};
    std::memcpy(&value, address.bytes, sizeof address.bytes);
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, dotted, sizeof dotted);
    return dotted;
}

bool resolveFirstIpv4(const std::string& host, Ipv4Address& address, int& code) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    code = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (code != 0 || found == nullptr) {
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    const in_addr& first = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    std::memcpy(address.bytes, &first, sizeof address.bytes);
    return true;
}

bool bindTo(NativeSocket socket, const Ipv4Address& address, int port) {
    const sockaddr_in target = socketAddress(address, port);
    return bind(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

bool listenOn(NativeSocket socket, int backlog) {
    return listen(socket, backlog) == 0;
}

bool connectTo(NativeSocket socket, const Ipv4Address& address, int port) {
    const sockaddr_in target = socketAddress(address, port);
    return connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

// A failed connect shows as POLLERR or POLLHUP.
int waitConnected(NativeSocket socket, int timeoutMs) {
    pollfd entry{};
    entry.fd = socket;
    entry.events = POLLOUT;
    return pollSockets(&entry, 1, timeoutMs);
}

// The option values go as char pointers, which Winsock wants and the BSD calls take as well;
// socklen_t is an int on Windows.
bool connectResult(NativeSocket socket, int& code) {
    socklen_t length = sizeof code;
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) == 0;
}

NativeSocket acceptFrom(NativeSocket listener, Ipv4Address& peer, int& peerPort) {
    sockaddr_in from{};
    const NativeSocket accepted = acceptNotInherited(listener, from);
    if (accepted != kInvalidSocket) {
        std::memcpy(peer.bytes, &from.sin_addr, sizeof peer.bytes);
        peerPort = ntohs(from.sin_port);
    }
    return accepted;
}

bool localPortOf(NativeSocket socket, int& port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    port = ntohs(address.sin_port);
    return true;
}

int pollReadable(const std::vector<NativeSocket>& sockets, int timeoutMs,
                 std::vector<Readiness>& found) {
    std::vector<pollfd> entries(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        entries[i].fd = sockets[i];
        entries[i].events = POLLIN;
    }
    const int rc = pollSockets(entries.data(), entries.size(), timeoutMs);
    found.assign(entries.size(), Readiness::Idle);
    for (std::size_t i = 0; i < entries.size() && rc > 0; ++i) {
        if (entries[i].revents & POLLNVAL) {
            found[i] = Readiness::NotOpen;
        } else if (entries[i].revents != 0) {
            found[i] = Readiness::Ready;
        }
    }
    return rc;
}

// The sizes are ints here, as Winsock counts them; the BSD calls take them as size_t.
std::ptrdiff_t receiveBytes(NativeSocket socket, char* buffer, int size) {
    return recv(socket, buffer, size, 0);
}

std::ptrdiff_t sendBytes(NativeSocket socket, const char* data, int size, bool moreFollows) {
    return send(socket, data, size, sendFlags(moreFollows));
}

bool setIntOption(NativeSocket socket, SocketOption option, int value) {
    int level = 0;
    int name = 0;
    systemOption(option, level, name);
    return setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) ==
           0;
}

bool intOption(NativeSocket socket, SocketOption option, int& value) {
    int level = 0;
    int name = 0;
    systemOption(option, level, name);
    socklen_t length = sizeof value;
    return getsockopt(socket, level, name, reinterpret_cast<char*>(&value), &length) == 0;
}

}  // namespace kavori::platform
