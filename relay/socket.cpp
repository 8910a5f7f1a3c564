#include "relay/socket.h"

// Everything that differs between Winsock and BSD sockets stays in this file. The Winsock
// headers come first: some standard headers of MinGW pull in windows.h.
#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>
#include <windows.h>
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
// Keep-alive options of Windows 10 1709 and later (ws2ipdef.h of newer SDKs); older systems
// refuse them and are given SIO_KEEPALIVE_VALS instead.
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
#else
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
#include <system_error>
#endif

#include <climits>
#include <memory>
#include <mutex>

namespace kavori {
namespace {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
using IoSize = int;
constexpr int kShutdownBoth = SD_BOTH;
constexpr int kSendFlags = 0;
constexpr int kMoreFollowsFlag = 0;
constexpr int kInterrupted = WSAEINTR;
constexpr int kKeepIdleOption = TCP_KEEPALIVE;
// Plain SO_REUSEADDR on Windows lets a second socket take a port that is already listening.
constexpr int kListenerReuseOption = SO_EXCLUSIVEADDRUSE;

int pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
    return WSAPoll(entries, static_cast<ULONG>(count), timeoutMs);
}

void closeNative(NativeSocket handle) {
    closesocket(handle);
}

// Sockets are made non-inheritable, so that the adb processes the tool starts never hold them.
NativeSocket newTcpSocket() {
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

NativeSocket acceptNative(NativeSocket listener, sockaddr* address, socklen_t* length) {
    SOCKET accepted = accept(listener, address, length);
    if (accepted != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    }
    return accepted;
}
#else
using PollEntry = pollfd;
using IoSize = std::size_t;
constexpr int kShutdownBoth = SHUT_RDWR;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer gives EPIPE, not SIGPIPE
#ifdef MSG_MORE
constexpr int kMoreFollowsFlag = MSG_MORE;
#else
constexpr int kMoreFollowsFlag = 0;
#endif
constexpr int kInterrupted = EINTR;
constexpr int kListenerReuseOption = SO_REUSEADDR;
#ifdef TCP_KEEPIDLE
constexpr int kKeepIdleOption = TCP_KEEPIDLE;
#else
constexpr int kKeepIdleOption = TCP_KEEPALIVE;  // macOS spells it so
#endif

int pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
    return poll(entries, static_cast<nfds_t>(count), timeoutMs);
}

void closeNative(NativeSocket handle) {
    ::close(handle);
}

// Close-on-exec, so that the adb processes the tool starts never hold a relay socket.
NativeSocket newTcpSocket() {
#ifdef SOCK_CLOEXEC
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
#endif
}

NativeSocket acceptNative(NativeSocket listener, sockaddr* address, socklen_t* length) {
#ifdef __linux__
    return accept4(listener, address, length, SOCK_CLOEXEC);
#else
    int fd = accept(listener, address, length);
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
#endif
}
#endif

std::string endpointText(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

[[noreturn]] void throwError(const std::string& what, int code) {
    throw SocketError(what + ": " + socketErrorText(code), code);
}

[[noreturn]] void throwLastError(const std::string& what) {
    throwError(what, lastSocketError());
}

Socket makeTcpSocket(const std::string& purpose) {
    initializeSockets();
    Socket socket(newTcpSocket());
    if (!socket.valid()) {
        throwLastError("create a TCP socket to " + purpose);
    }
    return socket;
}

// Fills `address` from a dotted IPv4 text; false when the text is not one.
bool makeAddress(const std::string& dotted, int port, sockaddr_in& address) {
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, dotted.c_str(), &address.sin_addr) == 1;
}

void bindTo(const Socket& socket, const std::string& address, int port) {
    sockaddr_in target{};
    if (!makeAddress(address, port, target)) {
        throw SocketError("bind " + endpointText(address, port) + ": not an IPv4 address", 0);
    }
    if (port < 0 || port > 65535) {
        throw SocketError("bind " + endpointText(address, port) + ": port outside 0 to 65535", 0);
    }
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        throwLastError("bind " + endpointText(address, port));
    }
}

// The first IPv4 address of `host`, a dotted address or a name resolved now.
in_addr resolveIpv4(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        throw SocketError("connect to " + endpointText(host, port) + ": cannot resolve \"" + host +
                              "\": " + resolveErrorText(rc),
                          0);
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    return reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
}

}  // namespace

bool SocketError::addressInUse() const {
#ifdef _WIN32
    return m_code == WSAEADDRINUSE || m_code == WSAEACCES;
#else
    return m_code == EADDRINUSE;
#endif
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test, a self-move would close the very socket it is meant to keep.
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
        closeNative(release());
    }
}

void initializeSockets() {
#ifdef _WIN32
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
#endif
}

int lastSocketError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

std::string socketErrorText(int code) {
#ifdef _WIN32
    // The wide text, turned into UTF-8: the narrow one would be in the local code page.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr,
                                              0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes,
                            nullptr, nullptr);
    }
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "Winsock error";
    }
    return text + " (" + std::to_string(code) + ")";
#else
    return std::system_category().message(code);
#endif
}

std::string resolveErrorText(int code) {
#ifdef _WIN32
    // getaddrinfo's codes are Winsock codes there, and gai_strerror is not thread-safe.
    return socketErrorText(code);
#else
    return gai_strerror(code);
#endif
}

Socket openListener(const std::string& address, int port, int backlog) {
    Socket listener = makeTcpSocket("listen on " + endpointText(address, port));
    const int on = 1;
    if (setsockopt(listener.get(), SOL_SOCKET, kListenerReuseOption,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        throwLastError("set the reuse option on " + endpointText(address, port));
    }
    bindTo(listener, address, port);
    if (listen(listener.get(), backlog) != 0) {
        throwLastError("listen on " + endpointText(address, port));
    }
    return listener;
}

bool probeBind(const std::string& address, int port) {
    // Made outside the try block, so that failing to create a socket is thrown and not reported as
    // a taken port. Inside it, a bind failure of whatever kind gives false, including a malformed
    // address or port 70000.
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
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr = resolveIpv4(host, port);
    Socket socket = makeTcpSocket(endpointText(host, port));
    int rc;
    do {
        rc = connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } while (rc != 0 && lastSocketError() == kInterrupted);
    if (rc != 0) {
        throwLastError("connect to " + endpointText(host, port));
    }
    return socket;
}

Accepted acceptConnection(const Socket& listener) {
    Accepted result;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    result.socket =
        Socket(acceptNative(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length));
    if (!result.socket.valid()) {
        result.error = lastSocketError();
        return result;
    }
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    result.peerAddress = dotted;
    result.peerPort = ntohs(peer.sin_port);
    return result;
}

AcceptFailure classifyAcceptError(int code) {
    switch (code) {
#ifdef _WIN32
        case WSAECONNRESET:
        case WSAEINTR:
        case WSAEWOULDBLOCK:
            return AcceptFailure::SkipConnection;
        case WSAEMFILE:
        case WSAENOBUFS:
            return AcceptFailure::PauseThenContinue;
#else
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
#endif
        default:
            return AcceptFailure::EndServing;
    }
}

std::vector<std::size_t> waitReadable(const std::vector<NativeSocket>& sockets,
                                      std::chrono::milliseconds timeout) {
    std::vector<PollEntry> entries(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        entries[i].fd = sockets[i];
        entries[i].events = POLLIN;
    }
    const int rc = pollSockets(entries.data(), entries.size(), static_cast<int>(timeout.count()));
    std::vector<std::size_t> ready;
    if (rc < 0) {
        if (lastSocketError() == kInterrupted) {
            return ready;
        }
        throwLastError("wait on " + std::to_string(sockets.size()) + " sockets");
    }
    for (std::size_t i = 0; i < entries.size() && rc > 0; ++i) {
        if (entries[i].revents & POLLNVAL) {
            throw SocketError("wait on sockets: socket " + std::to_string(i) + " is not open", 0);
        }
        if (entries[i].revents != 0) {
            ready.push_back(i);
        }
    }
    return ready;
}

std::size_t receiveSome(const Socket& socket, char* buffer, std::size_t size) {
    const IoSize wanted = static_cast<IoSize>(size > INT_MAX ? INT_MAX : size);
    for (;;) {
        const auto got = recv(socket.get(), buffer, wanted, 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (lastSocketError() != kInterrupted) {
            throwLastError("read");
        }
    }
}

void sendAll(const Socket& socket, const char* data, std::size_t size, bool moreFollows) {
    const int flags = moreFollows ? kSendFlags | kMoreFollowsFlag : kSendFlags;
    while (size > 0) {
        const IoSize chunk = static_cast<IoSize>(size > INT_MAX ? INT_MAX : size);
        const auto sent = send(socket.get(), data, chunk, flags);
        if (sent < 0) {
            if (lastSocketError() == kInterrupted) {
                continue;
            }
            throwLastError("write");
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::size_t pendingBytes(const Socket& socket) noexcept {
#ifdef _WIN32
    u_long pending = 0;
    return ioctlsocket(socket.get(), FIONREAD, &pending) == 0 ? pending : 0;
#else
    int pending = 0;
    return ioctl(socket.get(), FIONREAD, &pending) == 0 && pending > 0
               ? static_cast<std::size_t>(pending)
               : 0;
#endif
}

void shutdownBoth(const Socket& socket) noexcept {
    if (socket.valid()) {
        shutdown(socket.get(), kShutdownBoth);
    }
}

int setSocketOption(NativeSocket socket, SocketOption option, int value) noexcept {
    int level = IPPROTO_TCP;
    int name = TCP_NODELAY;
    switch (option) {
        case SocketOption::NoDelay:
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
    }
    if (setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0) {
        return 0;
    }
    const int code = lastSocketError();
    return code != 0 ? code : -1;
}

void setNoDelay(const Socket& socket, const SocketOptionSetter& setOption) {
    if (const int code = setOption(socket.get(), SocketOption::NoDelay, 1)) {
        throwError("turn Nagle's algorithm off (TCP_NODELAY)", code);
    }
}

bool noDelayEnabled(NativeSocket socket) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length) !=
        0) {
        throwLastError("read TCP_NODELAY");
    }
    return value != 0;
}

namespace {

int intOption(NativeSocket socket, int level, int name, const char* what) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(socket, level, name, reinterpret_cast<char*>(&value), &length) != 0) {
        throwLastError(std::string("read ") + what);
    }
    return value;
}

}  // namespace

void setKeepAlive(const Socket& socket, const KeepAlive& settings,
                  const SocketOptionSetter& setOption) {
    const NativeSocket handle = socket.get();
    if (const int code = setOption(handle, SocketOption::KeepAlive, 1)) {
        throwError("turn TCP keep-alive on", code);
    }
    int code =
        setOption(handle, SocketOption::KeepAliveIdle, static_cast<int>(settings.idle.count()));
    if (code == 0) {
        code = setOption(handle, SocketOption::KeepAliveInterval,
                         static_cast<int>(settings.interval.count()));
    }
    if (code == 0) {
        code = setOption(handle, SocketOption::KeepAliveProbes, settings.probes);
    }
    if (code == 0) {
        return;
    }
#ifdef _WIN32
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(settings.idle.count() * 1000);
    values.keepaliveinterval = static_cast<ULONG>(settings.interval.count() * 1000);
    DWORD returned = 0;
    if (WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) == 0) {
        return;
    }
    code = lastSocketError();
#endif
    setOption(handle, SocketOption::KeepAlive, 0);
    throwError("set the TCP keep-alive times", code);
}

std::optional<KeepAlive> keepAliveOf(NativeSocket socket) {
    if (intOption(socket, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE") == 0) {
        return std::nullopt;
    }
    KeepAlive settings;
    settings.idle = std::chrono::seconds(
        intOption(socket, IPPROTO_TCP, kKeepIdleOption, "the keep-alive idle time"));
    settings.interval = std::chrono::seconds(
        intOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, "the keep-alive interval"));
    settings.probes = intOption(socket, IPPROTO_TCP, TCP_KEEPCNT, "the keep-alive probe count");
    return settings;
}

int localPort(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throwLastError("read the local address");
    }
    return ntohs(address.sin_port);
}

}  // namespace kavori
