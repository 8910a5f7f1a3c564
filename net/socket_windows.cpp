// The socket layer's system calls on Windows (Winsock 2): what differs from BSD sockets. The
// calls the two share are in socket_calls.cpp.
#include "net/socket_system.h"

#include <mstcpip.h>
#include <windows.h>
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

#include <mutex>

#include "base/wide_text.h"
#include "net/socket_primitives.h"

namespace kavori {
namespace platform {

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

bool setBlocking(NativeSocket socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

bool connectPending(int code) {
    return code == WSAEWOULDBLOCK;
}

bool wouldBlock(int code) {
    return code == WSAEWOULDBLOCK || code == WSAEINTR;
}

int timedOutCode() {
    return WSAETIMEDOUT;
}

NativeSocket acceptNotInherited(NativeSocket listener, sockaddr_in& from) {
    int length = sizeof from;
    const SOCKET accepted = accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (accepted != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    }
    return accepted;
}

// WSAPoll of Windows before 10 version 2004 never reports a failed connect: there the wait for
// one (waitConnected) runs to its bound and ends as a time-out.
int pollSockets(pollfd* entries, std::size_t count, int timeoutMs) {
    return WSAPoll(entries, static_cast<ULONG>(count), timeoutMs);
}

// Winsock never raises a signal for a closed peer, and cannot be asked to hold bytes back.
int sendFlags(bool) {
    return 0;
}

void shutdownBothWays(NativeSocket socket) noexcept {
    shutdown(socket, SD_BOTH);
}

bool acceptFailedAlone(int code) {
    return code == WSAECONNRESET || code == WSAEINTR || code == WSAEWOULDBLOCK;
}

bool outOfResources(int code) {
    return code == WSAEMFILE || code == WSAENOBUFS;
}

const int kKeepAliveIdleOption = TCP_KEEPALIVE;
// Plain SO_REUSEADDR on Windows lets a second socket take a port that is already listening.
const int kListenerReuseOption = SO_EXCLUSIVEADDRUSE;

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

std::size_t pendingBytes(const Socket& socket) noexcept {
    u_long pending = 0;
    return ioctlsocket(socket.get(), FIONREAD, &pending) == 0 ? pending : 0;
}

}  // namespace kavori
