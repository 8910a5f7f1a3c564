#include "net/socket_options.h"

#include <string>

#include "net/socket_primitives.h"

namespace kavori {
namespace {

int readOption(NativeSocket socket, SocketOption option, const char* what) {
    int value = 0;
    if (!platform::intOption(socket, option, value)) {
        throwLastSocketError(std::string("read ") + what);
    }
    return value;
}

}  // namespace

int setSocketOption(NativeSocket socket, SocketOption option, int value) noexcept {
    if (platform::setIntOption(socket, option, value)) {
        return 0;
    }
    const int code = lastSocketError();
    return code != 0 ? code : -1;
}

void setNoDelay(const Socket& socket, const SocketOptionSetter& setOption) {
    if (const int code = setOption(socket.get(), SocketOption::NoDelay, 1)) {
        throwSocketError("turn Nagle's algorithm off (TCP_NODELAY)", code);
    }
}

bool noDelayEnabled(NativeSocket socket) {
    return readOption(socket, SocketOption::NoDelay, "TCP_NODELAY") != 0;
}

void setKeepAlive(const Socket& socket, const KeepAlive& settings,
                  const SocketOptionSetter& setOption) {
    const NativeSocket handle = socket.get();
    if (const int code = setOption(handle, SocketOption::KeepAlive, 1)) {
        throwSocketError("turn TCP keep-alive on", code);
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
    if (code != 0) {
        code = platform::setKeepAliveTimesOtherwise(handle, settings, code);
    }
    if (code == 0) {
        return;
    }
    setOption(handle, SocketOption::KeepAlive, 0);
    throwSocketError("set the TCP keep-alive times", code);
}

std::optional<KeepAlive> keepAliveOf(NativeSocket socket) {
    if (readOption(socket, SocketOption::KeepAlive, "SO_KEEPALIVE") == 0) {
        return std::nullopt;
    }
    KeepAlive settings;
    settings.idle = std::chrono::seconds(
        readOption(socket, SocketOption::KeepAliveIdle, "the keep-alive idle time"));
    settings.interval = std::chrono::seconds(
        readOption(socket, SocketOption::KeepAliveInterval, "the keep-alive interval"));
    settings.probes =
        readOption(socket, SocketOption::KeepAliveProbes, "the keep-alive probe count");
    return settings;
}

}  // namespace kavori
