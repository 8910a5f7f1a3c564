#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "net/socket.h"

namespace kavori {

// The socket options that listeners and relay connections get, each one system option.
enum class SocketOption {
    NoDelay,            // TCP_NODELAY
    KeepAlive,          // SO_KEEPALIVE
    KeepAliveIdle,      // TCP_KEEPIDLE (Windows and macOS: TCP_KEEPALIVE), in seconds
    KeepAliveInterval,  // TCP_KEEPINTVL, in seconds
    KeepAliveProbes,    // TCP_KEEPCNT
    // Listeners: SO_REUSEADDR, so that a port whose earlier connections still linger can be
    // listened on again; on Windows SO_EXCLUSIVEADDRUSE, because plain SO_REUSEADDR there lets a
    // second socket take a port that is already listening. Either way no two sockets ever share
    // a listening port.
    ListenerReuse,
};

// Sets one option of an open socket to `value` through the system. Returns 0, or the system's
// error code (errno, or the WSA code on Windows) when it refuses. Any thread; never throws.
int setSocketOption(NativeSocket socket, SocketOption option, int value) noexcept;

// What setNoDelay and setKeepAlive set each option with: setSocketOption, or, in a test, a
// stand-in that refuses chosen options with an error code of its choosing (and passes the others
// on to setSocketOption). Same contract as setSocketOption.
using SocketOptionSetter = std::function<int(NativeSocket socket, SocketOption option, int value)>;

// Turns Nagle's algorithm off (TCP_NODELAY) through `setOption`. Throws SocketError, whose text
// names TCP_NODELAY, when the option cannot be set.
void setNoDelay(const Socket& socket, const SocketOptionSetter& setOption = setSocketOption);
// Whether TCP_NODELAY is set on an open socket. Throws SocketError when it cannot be read.
bool noDelayEnabled(NativeSocket socket);

// TCP keep-alive: once a connection has been idle for `idle`, the system probes the peer every
// `interval`; after `probes` unanswered probes the connection fails (a blocked read or write
// returns an error). Answered probes also keep idle entries of NATs and firewalls on the path.
// The defaults are the relay pairs' own settings.
struct KeepAlive {
    std::chrono::seconds idle{60};
    std::chrono::seconds interval{10};
    int probes = 6;

    bool operator==(const KeepAlive& other) const {
        return idle == other.idle && interval == other.interval && probes == other.probes;
    }
};
// Turns keep-alive on with `settings` (Linux: SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL,
// TCP_KEEPCNT; Windows: the same through TCP_KEEPALIVE, TCP_KEEPINTVL, TCP_KEEPCNT, or where those
// are not known, SIO_KEEPALIVE_VALS, whose probe count is the system's own), each option through
// `setOption`. Throws SocketError, whose text names keep-alive, when keep-alive cannot be turned
// on or its times cannot be set. Keep-alive is then turned off again (as far as the system lets
// it), so that the connection is as the error says: without keep-alive, never with the system's
// own times (hours on most systems) in place of `settings`.
void setKeepAlive(const Socket& socket, const KeepAlive& settings,
                  const SocketOptionSetter& setOption = setSocketOption);
// The keep-alive settings of an open socket as the system reports them; nullopt when keep-alive
// is off. Throws SocketError when they cannot be read.
std::optional<KeepAlive> keepAliveOf(NativeSocket socket);

}  // namespace kavori
