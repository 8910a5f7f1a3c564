// The socket layer's system calls on POSIX systems (BSD sockets).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include "net/socket_primitives.h"

namespace kavori {
namespace platform {
namespace {

constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer gives EPIPE, not SIGPIPE
#ifdef MSG_MORE
constexpr int kMoreFollowsFlag = MSG_MORE;
#else
constexpr int kMoreFollowsFlag = 0;
#endif
#ifdef TCP_KEEPIDLE
constexpr int kKeepIdleOption = TCP_KEEPIDLE;
#else
constexpr int kKeepIdleOption = TCP_KEEPALIVE;  // macOS spells it so
#endif

static_assert(sizeof(in_addr) == sizeof(Ipv4Address::bytes), "an IPv4 address is four bytes");

sockaddr_in socketAddress(const Ipv4Address& address, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&result.sin_addr, address.bytes, sizeof address.bytes);
    return result;
}

// Where the system cannot make a descriptor close-on-exec at once.
[[maybe_unused]] void setCloseOnExec(int fd) {
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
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
            name = kKeepIdleOption;
            break;
        case SocketOption::KeepAliveInterval:
            name = TCP_KEEPINTVL;
            break;
        case SocketOption::KeepAliveProbes:
            name = TCP_KEEPCNT;
            break;
        case SocketOption::ListenerReuse:
            level = SOL_SOCKET;
            name = SO_REUSEADDR;
            break;
    }
}

}  // namespace

bool interrupted(int code) {
    return code == EINTR;
}

// Close-on-exec, so that the adb processes the tool starts never hold a relay socket.
NativeSocket newTcpSocket() {
#ifdef SOCK_CLOEXEC
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    setCloseOnExec(fd);
    return fd;
#endif
}

void closeSocket(NativeSocket socket) noexcept {
    ::close(socket);
}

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

bool setBlocking(NativeSocket socket, bool blocking) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags || fcntl(socket, F_SETFL, wanted) == 0;
}

// A connect that a signal interrupted goes on in the background as well.
bool connectPending(int code) {
    return code == EINPROGRESS || code == EINTR;
}

int waitConnected(NativeSocket socket, int timeoutMs) {
    pollfd entry{socket, POLLOUT, 0};
    return poll(&entry, 1, timeoutMs);
}

bool connectResult(NativeSocket socket, int& code) {
    socklen_t length = sizeof code;
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &length) == 0;
}

int timedOutCode() {
    return ETIMEDOUT;
}

NativeSocket acceptFrom(NativeSocket listener, Ipv4Address& peer, int& peerPort) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    auto* address = reinterpret_cast<sockaddr*>(&from);
#ifdef __linux__
    const int fd = accept4(listener, address, &length, SOCK_CLOEXEC);
#else
    const int fd = accept(listener, address, &length);
    setCloseOnExec(fd);
#endif
    if (fd >= 0) {
        std::memcpy(peer.bytes, &from.sin_addr, sizeof peer.bytes);
        peerPort = ntohs(from.sin_port);
    }
    return fd;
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
    const int rc = poll(entries.data(), static_cast<nfds_t>(entries.size()), timeoutMs);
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

std::ptrdiff_t receiveBytes(NativeSocket socket, char* buffer, int size) {
    return recv(socket, buffer, static_cast<std::size_t>(size), 0);
}

std::ptrdiff_t sendBytes(NativeSocket socket, const char* data, int size, bool moreFollows) {
    const int flags = moreFollows ? kSendFlags | kMoreFollowsFlag : kSendFlags;
    return send(socket, data, static_cast<std::size_t>(size), flags);
}

void shutdownBothWays(NativeSocket socket) noexcept {
    shutdown(socket, SHUT_RDWR);
}

bool setIntOption(NativeSocket socket, SocketOption option, int value) {
    int level = 0;
    int name = 0;
    systemOption(option, level, name);
    return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

bool intOption(NativeSocket socket, SocketOption option, int& value) {
    int level = 0;
    int name = 0;
    systemOption(option, level, name);
    socklen_t length = sizeof value;
    return getsockopt(socket, level, name, &value, &length) == 0;
}

int setKeepAliveTimesOtherwise(NativeSocket, const KeepAlive&, int refusal) {
    return refusal;
}

}  // namespace platform

bool SocketError::addressInUse() const {
    return m_code == EADDRINUSE;
}

void initializeSockets() {}

int lastSocketError() {
    return errno;
}

std::string socketErrorText(int code) {
    return std::system_category().message(code);
}

std::string resolveErrorText(int code) {
    return gai_strerror(code);
}

AcceptFailure classifyAcceptError(int code) {
    switch (code) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return AcceptFailure::SkipConnection;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::PauseThenContinue;
        default:
            return AcceptFailure::EndServing;
    }
}

std::size_t pendingBytes(const Socket& socket) noexcept {
    int pending = 0;
    return ioctl(socket.get(), FIONREAD, &pending) == 0 && pending > 0
               ? static_cast<std::size_t>(pending)
               : 0;
}

}  // namespace kavori
