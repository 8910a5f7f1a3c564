// The socket layer's system calls on Windows (Winsock 2). The Winsock headers come first: some
// standard headers of MinGW pull in windows.h, which would otherwise bring the old winsock.h.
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

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/wide_text.h"
#include "net/socket_primitives.h"

namespace kavori {
namespace platform {
namespace {

static_assert(sizeof(IN_ADDR) == sizeof(Ipv4Address::bytes), "an IPv4 address is four bytes");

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
            name = TCP_KEEPALIVE;
            break;
        case SocketOption::KeepAliveInterval:
            name = TCP_KEEPINTVL;
            break;
        case SocketOption::KeepAliveProbes:
            name = TCP_KEEPCNT;
            break;
        case SocketOption::ListenerReuse:
            // Plain SO_REUSEADDR on Windows lets a second socket take a port that is already
            // listening.
            level = SOL_SOCKET;
            name = SO_EXCLUSIVEADDRUSE;
            break;
    }
}

}  // namespace

bool interrupted(int code) {
    return code == WSAEINTR;
}

// Sockets are made non-inheritable, so that the adb processes the tool starts never hold them.
NativeSocket newTcpSocket() {
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void closeSocket(NativeSocket socket) noexcept {
    closesocket(socket);
}

bool parseDotted(const std::string& dotted, Ipv4Address& address) {
    IN_ADDR parsed{};
    if (inet_pton(AF_INET, dotted.c_str(), &parsed) != 1) {
        return false;
    }
    std::memcpy(address.bytes, &parsed, sizeof address.bytes);
    return true;
}

std::string dottedText(const Ipv4Address& address) {
    IN_ADDR value{};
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
    const IN_ADDR& first = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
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
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

bool connectPending(int code) {
    return code == WSAEWOULDBLOCK;
}

// A failed connect shows as POLLERR or POLLHUP. (WSAPoll of Windows before 10 version 2004 never
// reports a failed connect: there the wait runs to its bound and ends as a time-out.)
int waitConnected(NativeSocket socket, int timeoutMs) {
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = POLLWRNORM;
    return WSAPoll(&entry, 1, timeoutMs);
}

bool connectResult(NativeSocket socket, int& code) {
    int length = sizeof code;
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) == 0;
}

int timedOutCode() {
    return WSAETIMEDOUT;
}

NativeSocket acceptFrom(NativeSocket listener, Ipv4Address& peer, int& peerPort) {
    sockaddr_in from{};
    int length = sizeof from;
    const SOCKET accepted = accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (accepted != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
        std::memcpy(peer.bytes, &from.sin_addr, sizeof peer.bytes);
        peerPort = ntohs(from.sin_port);
    }
    return accepted;
}

bool localPortOf(NativeSocket socket, int& port) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    port = ntohs(address.sin_port);
    return true;
}

int pollReadable(const std::vector<NativeSocket>& sockets, int timeoutMs,
                 std::vector<Readiness>& found) {
    std::vector<WSAPOLLFD> entries(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        entries[i].fd = sockets[i];
        entries[i].events = POLLIN;
    }
    const int rc = WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMs);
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
    return recv(socket, buffer, size, 0);
}

// Winsock never raises a signal for a closed peer, and cannot be asked to hold bytes back.
std::ptrdiff_t sendBytes(NativeSocket socket, const char* data, int size, bool) {
    return send(socket, data, size, 0);
}

void shutdownBothWays(NativeSocket socket) noexcept {
    shutdown(socket, SD_BOTH);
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
    int length = sizeof value;
    return getsockopt(socket, level, name, reinterpret_cast<char*>(&value), &length) == 0;
}

int setKeepAliveTimesOtherwise(NativeSocket socket, const KeepAlive& settings, int) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(settings.idle.count() * 1000);
    values.keepaliveinterval = static_cast<ULONG>(settings.interval.count() * 1000);
    DWORD returned = 0;
    if (WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) == 0) {
        return 0;
    }
    return WSAGetLastError();
}

}  // namespace platform

bool SocketError::addressInUse() const {
    return m_code == WSAEADDRINUSE || m_code == WSAEACCES;
}

void initializeSockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

int lastSocketError() {
    return WSAGetLastError();
}

std::string socketErrorText(int code) {
    // The wide text, turned into UTF-8: the narrow one would be in the local code page.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0) {
        text = utf8FromWide(std::wstring_view(buffer, length));
    }
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "Winsock error";
    }
    return text + " (" + std::to_string(code) + ")";
}

std::string resolveErrorText(int code) {
    // getaddrinfo's codes are Winsock codes here, and gai_strerror is not thread-safe.
    return socketErrorText(code);
}

AcceptFailure classifyAcceptError(int code) {
    switch (code) {
        case WSAECONNRESET:
        case WSAEINTR:
        case WSAEWOULDBLOCK:
            return AcceptFailure::SkipConnection;
        case WSAEMFILE:
        case WSAENOBUFS:
            return AcceptFailure::PauseThenContinue;
        default:
            return AcceptFailure::EndServing;
    }
}

std::size_t pendingBytes(const Socket& socket) noexcept {
    u_long pending = 0;
    return ioctlsocket(socket.get(), FIONREAD, &pending) == 0 ? pending : 0;
}

}  // namespace kavori
