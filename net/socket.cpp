#include "net/socket.h"

#include <algorithm>
#include <climits>
#include <limits>

#include "net/socket_options.h"
#include "net/socket_primitives.h"

namespace kavori {
namespace {

std::string endpointText(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

Socket makeTcpSocket(const std::string& purpose) {
    initializeSockets();
    Socket socket(platform::newTcpSocket());
    if (!socket.valid()) {
        throwLastSocketError("create a TCP socket to " + purpose);
    }
    return socket;
}

void bindTo(const Socket& socket, const std::string& address, int port) {
    platform::Ipv4Address target;
    if (!platform::parseDotted(address, target)) {
        throw SocketError("bind " + endpointText(address, port) + ": not an IPv4 address", 0);
    }
    if (port < 0 || port > 65535) {
        throw SocketError("bind " + endpointText(address, port) + ": port outside 0 to 65535", 0);
    }
    if (!platform::bindTo(socket.get(), target, port)) {
        throwLastSocketError("bind " + endpointText(address, port));
    }
}

// The first IPv4 address of `host`, a dotted address or a name resolved now.
platform::Ipv4Address resolveIpv4(const std::string& host, int port) {
    platform::Ipv4Address address;
    int code = 0;
    if (!platform::resolveFirstIpv4(host, address, code)) {
        throw SocketError("connect to " + endpointText(host, port) + ": cannot resolve \"" + host +
                              "\": " + resolveErrorText(code),
                          0);
    }
    return address;
}

// Waits for the background connect of `socket` to end within `timeout`; throws SocketError when it
// failed, did not end in time, or the wait failed.
void awaitConnect(const Socket& socket, const std::string& target,
                  std::chrono::milliseconds timeout) {
    using SteadyClock = std::chrono::steady_clock;
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        // Rounded up, so that the wait never ends before the deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            throw SocketError("connect to " + target + ": " +
                                  socketErrorText(platform::timedOutCode()) +
                                  " (no answer within " + std::to_string(timeout.count()) + " ms)",
                              platform::timedOutCode());
        }
        const int rc = platform::waitConnected(
            socket.get(), static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                              left.count(), std::numeric_limits<int>::max())));
        if (rc > 0) {
            break;
        }
        if (rc < 0 && !platform::interrupted(lastSocketError())) {
            throwLastSocketError("connect to " + target + ": wait");
        }
        // Timed out (checked above) or interrupted by a signal: wait out what is left.
    }
    int code = 0;
    if (!platform::connectResult(socket.get(), code)) {
        throwLastSocketError("connect to " + target + ": read the result");
    }
    if (code != 0) {
        throwSocketError("connect to " + target, code);
    }
}

// A read or write of at most INT_MAX bytes: both systems count them in an int.
int ioSize(std::size_t size) {
    return static_cast<int>(size > INT_MAX ? INT_MAX : size);
}

}  // namespace

void throwSocketError(const std::string& what, int code) {
    throw SocketError(what + ": " + socketErrorText(code), code);
}

void throwLastSocketError(const std::string& what) {
    throwSocketError(what, lastSocketError());
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = other.release();
    }
    return *this;
}

NativeSocket Socket::release() {
    NativeSocket handle = m_handle;
    m_handle = kInvalidSocket;
    return handle;
}

void Socket::close() {
    if (valid()) {
        platform::closeSocket(release());
    }
}

Socket openListener(const std::string& address, int port, int backlog) {
    Socket listener = makeTcpSocket("listen on " + endpointText(address, port));
    if (const int code = setSocketOption(listener.get(), SocketOption::ListenerReuse, 1)) {
        throwSocketError("set the reuse option on " + endpointText(address, port), code);
    }
    bindTo(listener, address, port);
    if (!platform::listenOn(listener.get(), backlog)) {
        throwLastSocketError("listen on " + endpointText(address, port));
    }
    return listener;
}

bool probeBind(const std::string& address, int port) {
    Socket probe = makeTcpSocket("probe " + endpointText(address, port));
    try {
        bindTo(probe, address, port);
        return true;
    } catch (const SocketError&) {
        return false;
    }
}

Socket connectTcp(const std::string& host, int port) {
    if (port < 0 || port > 65535) {
        throw SocketError("connect to " + endpointText(host, port) + ": port outside 0 to 65535",
                          0);
    }
    initializeSockets();
    const platform::Ipv4Address target = resolveIpv4(host, port);
    Socket socket = makeTcpSocket(endpointText(host, port));
    bool connected;
    do {
        connected = platform::connectTo(socket.get(), target, port);
    } while (!connected && platform::interrupted(lastSocketError()));
    if (!connected) {
        throwLastSocketError("connect to " + endpointText(host, port));
    }
    return socket;
}

Socket connectTcpWithin(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const std::string target = endpointText(host, port);
    if (port < 0 || port > 65535) {
        throw SocketError("connect to " + target + ": port outside 0 to 65535", 0);
    }
    initializeSockets();
    const platform::Ipv4Address address = resolveIpv4(host, port);
    Socket socket = makeTcpSocket(target);
    if (!platform::setBlocking(socket.get(), false)) {
        throwLastSocketError("connect to " + target + ": stop blocking");
    }
    if (!platform::connectTo(socket.get(), address, port)) {
        const int code = lastSocketError();
        if (!platform::connectPending(code)) {
            throwSocketError("connect to " + target, code);
        }
        awaitConnect(socket, target, timeout);
    }
    if (!platform::setBlocking(socket.get(), true)) {
        throwLastSocketError("connect to " + target + ": block again");
    }
    return socket;
}

Accepted acceptConnection(const Socket& listener) {
    Accepted result;
    platform::Ipv4Address peer;
    int peerPort = 0;
    result.socket = Socket(platform::acceptFrom(listener.get(), peer, peerPort));
    if (!result.socket.valid()) {
        result.error = lastSocketError();
        return result;
    }
    result.peerAddress = platform::dottedText(peer);
    result.peerPort = peerPort;
    return result;
}

AcceptFailure classifyAcceptError(int code) {
    if (platform::acceptFailedAlone(code)) {
        return AcceptFailure::SkipConnection;
    }
    if (platform::outOfResources(code)) {
        return AcceptFailure::PauseThenContinue;
    }
    return AcceptFailure::EndServing;
}

std::vector<std::size_t> waitReadable(const std::vector<NativeSocket>& sockets,
                                      std::chrono::milliseconds timeout) {
    std::vector<platform::Readiness> found;
    const int rc = platform::pollReadable(sockets, static_cast<int>(timeout.count()), found);
    std::vector<std::size_t> ready;
    if (rc < 0) {
        if (platform::interrupted(lastSocketError())) {
            return ready;
        }
        throwLastSocketError("wait on " + std::to_string(sockets.size()) + " sockets");
    }
    for (std::size_t i = 0; i < found.size() && rc > 0; ++i) {
        if (found[i] == platform::Readiness::NotOpen) {
            throw SocketError("wait on sockets: socket " + std::to_string(i) + " is not open", 0);
        }
        if (found[i] == platform::Readiness::Ready) {
            ready.push_back(i);
        }
    }
    return ready;
}

std::size_t receiveSome(const Socket& socket, char* buffer, std::size_t size) {
    for (;;) {
        const std::ptrdiff_t got = platform::receiveBytes(socket.get(), buffer, ioSize(size));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (!platform::interrupted(lastSocketError())) {
            throwLastSocketError("read");
        }
    }
}

void sendAll(const Socket& socket, const char* data, std::size_t size, bool moreFollows) {
    while (size > 0) {
        const std::ptrdiff_t sent =
            platform::sendBytes(socket.get(), data, ioSize(size), moreFollows);
        if (sent < 0) {
            if (platform::interrupted(lastSocketError())) {
                continue;
            }
            throwLastSocketError("write");
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

void shutdownBoth(const Socket& socket) noexcept {
    if (socket.valid()) {
        platform::shutdownBothWays(socket.get());
    }
}

int localPort(const Socket& socket) {
    int port = 0;
    if (!platform::localPortOf(socket.get(), port)) {
        throwLastSocketError("read the local address");
    }
    return port;
}

}  // namespace kavori
