#pragma once

// The system calls under the socket layer, private to net/ (its socket*.cpp and the servers
// written over them). The calls that Winsock shares with BSD sockets are written once, in
// socket_calls.cpp; what differs between the two sits in one file per platform, of which the build
// takes one: socket_posix.cpp (BSD sockets) or socket_windows.cpp (Winsock). That file defines the
// primitives marked "platform" below, and the functions of socket.h that are nothing but a system
// call: initializeSockets, lastSocketError, socketErrorText, resolveErrorText, pendingBytes and
// SocketError::addressInUse.
//
// Every primitive is one thin call of the system, usable from any thread, and never throws. A
// primitive that returns bool or a count reports failure as false or -1 and leaves the system's
// error code in lastSocketError(); none retries a call that a signal interrupted (see
// interrupted()). Messages and exceptions are made by the portable callers, which also check
// every argument the system would take in another way on each platform (port ranges).

#include <cstddef>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/socket_options.h"

// The system's own structures, the same on both platforms (net/socket_system.h has them).
struct pollfd;
struct sockaddr_in;

namespace kavori::platform {

// An IPv4 address as the system keeps it: four bytes in network order.
struct Ipv4Address {
    unsigned char bytes[4] = {};
};

// Platform: whether a failed call was only interrupted by a signal (EINTR, WSAEINTR) and may be
// made again.
bool interrupted(int code);

// Platform: a new blocking IPv4 TCP socket that the processes the tool starts do not inherit
// (close-on-exec; on Windows not inheritable); kInvalidSocket on failure.
NativeSocket newTcpSocket();
// Platform: close, closesocket.
void closeSocket(NativeSocket socket) noexcept;

// The address of a dotted IPv4 text ("127.0.0.1"); false when the text is not one.
bool parseDotted(const std::string& dotted, Ipv4Address& address);
// The dotted text of an address.
std::string dottedText(const Ipv4Address& address);
// The first IPv4 address of `host` (a dotted address or a name, resolved now; blocks for the
// look-up). False when there is none; `code` then holds the look-up's failure code, for
// resolveErrorText.
bool resolveFirstIpv4(const std::string& host, Ipv4Address& address, int& code);

// bind, listen and connect (which blocks for the system's connect time-out). `port` lies in 0 to
// 65535.
bool bindTo(NativeSocket socket, const Ipv4Address& address, int port);
bool listenOn(NativeSocket socket, int backlog);
bool connectTo(NativeSocket socket, const Ipv4Address& address, int port);
// Platform: switches a socket between blocking (the default) and non-blocking.
bool setBlocking(NativeSocket socket, bool blocking);
// Platform: whether a connect on a non-blocking socket that failed with `code` goes on in the
// background (EINPROGRESS or EINTR; WSAEWOULDBLOCK).
bool connectPending(int code);
// Waits at most `timeoutMs` for a background connect to end (the socket writable, or in error).
// Returns 1 when it ended, 0 on time-out, -1 when the wait failed.
int waitConnected(NativeSocket socket, int timeoutMs);
// The result of a background connect that ended: 0 for connected, else the error (SO_ERROR).
bool connectResult(NativeSocket socket, int& code);
// Platform: whether a recv, send or accept on a non-blocking socket that failed with `code` only
// found nothing to do now, or was interrupted (EAGAIN, EWOULDBLOCK, EINTR; WSAEWOULDBLOCK,
// WSAEINTR): try again once a wait says so.
bool wouldBlock(int code);
// Platform: the system's error code for a timed-out connection (ETIMEDOUT, WSAETIMEDOUT).
int timedOutCode();
// Takes one connection, blocking until there is one; the new socket is not inherited either.
// Returns kInvalidSocket on failure; otherwise `peer` and `peerPort` say who connected.
NativeSocket acceptFrom(NativeSocket listener, Ipv4Address& peer, int& peerPort);
// Platform: the accept itself, whose socket the processes the tool starts do not inherit; on
// success `from` holds the peer's address. Returns kInvalidSocket on failure.
NativeSocket acceptNotInherited(NativeSocket listener, sockaddr_in& from);
// Platform: what a failed accept's `code` says (see classifyAcceptError): that connection alone
// failed (the peer gave up, a signal, nothing to take after all), or descriptors or memory ran
// out for now.
bool acceptFailedAlone(int code);
bool outOfResources(int code);
// The local port a socket is bound to.
bool localPortOf(NativeSocket socket, int& port);

// What a wait found on one socket.
enum class Readiness {
    Idle,     // nothing to read
    Ready,    // readable, a pending connection, the end of the stream or an error
    NotOpen,  // not an open socket
};
// Waits at most `timeoutMs` until one of `sockets` has something to read. Returns the system's
// count of sockets found (0 on time-out), or -1 on failure; `found` then holds one entry per
// socket, in order.
int pollReadable(const std::vector<NativeSocket>& sockets, int timeoutMs,
                 std::vector<Readiness>& found);
// Platform: one wait on `count` entries (poll, WSAPoll): the count of entries found, 0 on
// time-out, -1 on failure.
int pollSockets(pollfd* entries, std::size_t count, int timeoutMs);

// One recv or send of at most `size` bytes: the count moved, or -1. A send to a closed peer fails
// with an error, never a signal; `moreFollows` asks the system (where it can be asked: Linux) to
// hold the bytes for the next send.
std::ptrdiff_t receiveBytes(NativeSocket socket, char* buffer, int size);
std::ptrdiff_t sendBytes(NativeSocket socket, const char* data, int size, bool moreFollows);
// Platform: the flags of such a send.
int sendFlags(bool moreFollows);
// Platform: shuts the connection down in both directions.
void shutdownBothWays(NativeSocket socket) noexcept;

// An integer option of an open socket: setsockopt and getsockopt of `option`'s level and name.
bool setIntOption(NativeSocket socket, SocketOption option, int value);
bool intOption(NativeSocket socket, SocketOption option, int& value);
// Platform: the names of the options that the two systems spell differently: the keep-alive
// idle time (TCP_KEEPIDLE; macOS and Windows: TCP_KEEPALIVE) and the listener's reuse option
// (SO_REUSEADDR; Windows: SO_EXCLUSIVEADDRUSE). The others are the same names on both.
extern const int kKeepAliveIdleOption;
extern const int kListenerReuseOption;
// Platform: sets keep-alive's times another way after the options refused them with `refusal`.
// Returns 0 when the times are set, otherwise the error to report: on Windows the error of
// SIO_KEEPALIVE_VALS, which takes idle time and interval (the probe count stays the system's);
// POSIX has no other way and returns `refusal`.
int setKeepAliveTimesOtherwise(NativeSocket socket, const KeepAlive& settings, int refusal);

}  // namespace kavori::platform

namespace kavori {

// Shared by socket.cpp and socket_options.cpp (defined in socket.cpp): a SocketError whose text
// is `what`, ": " and the system's text for `code`.
[[noreturn]] void throwSocketError(const std::string& what, int code);
// The same with the calling thread's last socket error.
[[noreturn]] void throwLastSocketError(const std::string& what);

}  // namespace kavori
