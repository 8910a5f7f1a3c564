#pragma once

// Loopback ports for tests that run servers of their own. POSIX only: built into the test
// support library on every system but Windows.

namespace kavori::testing {

// A TCP socket bound to a loopback port of the kernel's choice, not yet listening; `port`
// receives the port. The caller closes it. Throws std::runtime_error when it cannot.
int boundLoopbackSocket(int& port);

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released): nothing listens
// there, so a connect to it is refused. Throws std::runtime_error when none can be bound.
int freeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:`port` right now.
bool acceptsConnections(int port);

}  // namespace kavori::testing
