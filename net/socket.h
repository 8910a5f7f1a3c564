#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The socket layer: owning handles and the blocking operations the relay uses, written once
// (socket.cpp) over the system calls (socket_calls.cpp, with what differs per platform in
// socket_posix.cpp or socket_windows.cpp, one of which the build takes). The options of listeners
// and connections are in socket_options.h.

namespace kavori {

// The platform's socket handle: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
constexpr NativeSocket kInvalidSocket = ~std::uintptr_t{0};
#else
using NativeSocket = int;
constexpr NativeSocket kInvalidSocket = -1;
#endif

// A failed socket call. what() names the call and its target and carries the system's error text;
// code() is the system error (errno, or the WSA code on Windows), 0 when none applies.
class SocketError : public std::runtime_error {
  public:
    SocketError(const std::string& message, int code) : std::runtime_error(message), m_code(code) {}
    int code() const { return m_code; }
    // The address and port were already taken (on Windows also: access to them was refused,
    // which is how a port in an excluded range or held exclusively shows itself).
    bool addressInUse() const;

  private:
    int m_code;
};

// Owns one socket and closes it exactly once: when destroyed, reset or closed. Move-only.
// Several threads may use the same open socket (read on one, write on another, shut it down from
// a third); closing it while another thread still uses it is the owner's fault to avoid.
class Socket {
  public:
    Socket() = default;
    explicit Socket(NativeSocket handle) : m_handle(handle) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : m_handle(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    NativeSocket get() const { return m_handle; }
    bool valid() const { return m_handle != kInvalidSocket; }
    // Gives up ownership without closing.
    NativeSocket release();
    // Closes the socket now (no-op when empty).
    void close();

  private:
    NativeSocket m_handle = kInvalidSocket;
};

// Prepares the platform's socket library once per process (Windows: WSAStartup; nothing on
// POSIX). Every function here calls it itself; code that calls the system directly (host-name
// look-ups) calls it first. Any thread may call it.
void initializeSockets();

// The last socket error of the calling thread, and its text (UTF-8).
int lastSocketError();
std::string socketErrorText(int code);
// The text of a getaddrinfo failure code (UTF-8). Any thread may call it.
std::string resolveErrorText(int code);

// A listening TCP socket (IPv4, blocking) bound to `address` (dotted IPv4) and `port`, with the
// listener reuse option (SocketOption::ListenerReuse: SO_REUSEADDR; SO_EXCLUSIVEADDRUSE on
// Windows, so that no two sockets ever share the port), listening with `backlog`. Throws
// SocketError when any step fails.
Socket openListener(const std::string& address, int port, int backlog);

// Tries to bind a fresh TCP socket with no option set to `address` and `port`, and closes it.
// Returns whether the bind succeeded. Throws SocketError only when the socket cannot be made.
bool probeBind(const std::string& address, int port);

// A blocking TCP connection (IPv4) to `host` (dotted address or name, resolved now, first IPv4
// address) and `port`. Blocks for the system's own connect time-out. Throws SocketError, whose
// text names the host and port, when the port lies outside 0 to 65535, the name does not resolve
// or the connect fails.
Socket connectTcp(const std::string& host, int port);

// connectTcp with a bound: the connect itself gives up after `timeout` (the name look-up before it
// blocks as long as the system's resolver takes). Connects without blocking, waits for the result
// with poll (WSAPoll) and hands back a blocking connection. Throws SocketError as connectTcp does,
// and on time-out one whose code() is the system's "timed out" (ETIMEDOUT, WSAETIMEDOUT) and whose
// text names the bound. Any thread.
Socket connectTcpWithin(const std::string& host, int port, std::chrono::milliseconds timeout);

// One accept. On success `socket` holds the connection and `peerAddress`/`peerPort` say who it
// is; otherwise `error` holds the system error code and `socket` is empty.
struct Accepted {
    Socket socket;
    std::string peerAddress;  // dotted IPv4
    int peerPort = 0;
    int error = 0;
};
// Blocks until a connection can be taken from `listener`. Never throws.
Accepted acceptConnection(const Socket& listener);

// What a failed accept means for the loop that serves the listener.
enum class AcceptFailure {
    SkipConnection,     // that connection alone failed: go on at once
    PauseThenContinue,  // out of descriptors or memory for now: pause, then go on
    EndServing,         // the listener itself is broken
};
AcceptFailure classifyAcceptError(int code);

// Waits until at least one of `sockets` is readable (for a listener: has a pending connection),
// for at most `timeout`. Returns the indices of the ready sockets in the order the system reports
// them, empty on time-out or when the wait was interrupted by a signal. Any number of sockets.
// Throws SocketError when the wait fails or a socket is not open.
std::vector<std::size_t> waitReadable(const std::vector<NativeSocket>& sockets,
                                      std::chrono::milliseconds timeout);

// Reads at most `size` bytes; blocks until some arrive. Returns 0 when the peer has closed its
// side (or the socket was shut down). Throws SocketError when the read fails.
std::size_t receiveSome(const Socket& socket, char* buffer, std::size_t size);

// Writes all `size` bytes, blocking until every byte is handed to the system. Throws SocketError
// when a write fails (a closed peer gives an error, never a signal). `moreFollows` tells the
// system (where it can be told: Linux) that another write follows at once, so that it may hold
// these bytes to fill a larger segment; the caller must make that next write, without `moreFollows`
// at the latest for the last one, or shut the socket down.
void sendAll(const Socket& socket, const char* data, std::size_t size, bool moreFollows = false);

// How many received bytes are waiting to be read on `socket` (0 when it cannot be told).
std::size_t pendingBytes(const Socket& socket) noexcept;

// Shuts the connection down in both directions: a read or write blocked on it in another thread
// returns. The socket stays open until its owner closes it. Never throws.
void shutdownBoth(const Socket& socket) noexcept;

// The local port a socket is bound to. Throws SocketError when it cannot be read.
int localPort(const Socket& socket);

}  // namespace kavori
