// The socket layer's system calls on POSIX systems (BSD sockets): what differs from Winsock. The
// calls the two share are in socket_calls.cpp.
#include "net/socket_system.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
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

// Where the system cannot make a descriptor close-on-exec at once.
[[maybe_unused]] void setCloseOnExec(int fd) {
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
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

bool wouldBlock(int code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == EINTR;
}

int timedOutCode() {
    return ETIMEDOUT;
}

NativeSocket acceptNotInherited(NativeSocket listener, sockaddr_in& from) {
    socklen_t length = sizeof from;
    auto* address = reinterpret_cast<sockaddr*>(&from);
#ifdef __linux__
    return accept4(listener, address, &length, SOCK_CLOEXEC);
#else
    const int fd = accept(listener, address, &length);
    setCloseOnExec(fd);
    return fd;
#endif
}

int pollSockets(pollfd* entries, std::size_t count, int timeoutMs) {
    return poll(entries, static_cast<nfds_t>(count), timeoutMs);
}

int sendFlags(bool moreFollows) {
    return moreFollows ? kSendFlags | kMoreFollowsFlag : kSendFlags;
}

void shutdownBothWays(NativeSocket socket) noexcept {
    shutdown(socket, SHUT_RDWR);
}

bool acceptFailedAlone(int code) {
    return code == ECONNABORTED || code == EPROTO || code == EPERM || code == EINTR ||
           code == EAGAIN || code == EWOULDBLOCK;
}

bool outOfResources(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

#ifdef TCP_KEEPIDLE
const int kKeepAliveIdleOption = TCP_KEEPIDLE;
#else
const int kKeepAliveIdleOption = TCP_KEEPALIVE;  // macOS spells it so
#endif
const int kListenerReuseOption = SO_REUSEADDR;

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

std::size_t pendingBytes(const Socket& socket) noexcept {
    int pending = 0;
    return ioctl(socket.get(), FIONREAD, &pending) == 0 && pending > 0
               ? static_cast<std::size_t>(pending)
               : 0;
}

}  // namespace kavori
