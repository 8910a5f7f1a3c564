#pragma once

// Loopback ports for tests that run servers of their own. POSIX only: built into the test
// support library on every system but Windows.

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace kavori::testing {

// A TCP socket bound to `address`:`port` (dotted IPv4; port 0: one of the kernel's choice), not
// listening, with SO_REUSEADDR when `shared`: a plain bind of that port elsewhere then fails,
// while a listener with SO_REUSEADDR may still take it. -1 (errno set) when it cannot be bound.
// The caller closes it.
int boundSocket(const std::string& address, int port, bool shared = false);

// A TCP socket bound to a loopback port of the kernel's choice, not yet listening; `port`
// receives the port. The caller closes it. Throws std::runtime_error when it cannot.
int boundLoopbackSocket(int& port);

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released): nothing listens
// there, so a connect to it is refused. Throws std::runtime_error when none can be bound.
int freeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:`port` right now.
bool acceptsConnections(int port);

// One TCP socket of the machine as /proc/net/tcp and /proc/net/tcp6 write it: the state in hex
// ("0A" listens), the addresses as ADDRESS:PORT in hex, and the socket's inode.
struct TcpSocketRow {
    std::string state;
    std::string local;
    std::string remote;
    std::string inode;
    int localPort() const;
};
std::vector<TcpSocketRow> tcpSockets();

// The inodes of the sockets that process `pid` holds open; empty when it cannot be read.
std::set<std::string> socketInodesOf(pid_t pid);

}  // namespace kavori::testing
