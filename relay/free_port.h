#pragma once

namespace kavori {

// The lowest and highest port a relay may draw.
constexpr int kLowestRelayPort = 1024;
constexpr int kHighestRelayPort = 65535;

// Draws a uniformly random port from 1024 to 65535 and tries to bind a fresh socket, with no
// option set, to "127.0.0.1" and that port; the socket is closed again at once. Returns the first
// port whose bind succeeded, drawing again (without limit) after every failed bind, so the port
// was free on the loopback address a moment ago. Any thread may call it; it blocks only on the
// binds. Throws SocketError when a probe socket cannot be created.
int findFreePort();

}  // namespace kavori
