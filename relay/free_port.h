#pragma once

#include <functional>

namespace kavori {

// The lowest and highest port a relay may draw.
constexpr int kLowestRelayPort = 1024;
constexpr int kHighestRelayPort = 65535;
// The ports adb's server scans on 127.0.0.1 for emulators (5555 to 5585, each console port one
// below its adb port): a relay there would be listed once more, as an emulator.
constexpr int kFirstEmulatorPort = 5554;
constexpr int kLastEmulatorPort = 5585;
// Failed draws in a row (a failed bind, or a port a relay may not take) after which a draw for a
// relay port gives up.
constexpr int kMaxFailedPortDraws = 1000;

// Where the free-port probe takes its candidates: each call returns a port that is meant to lie
// from 1024 to 65535 (anything else only counts as a failed draw). Called on the drawing thread.
using PortSource = std::function<int()>;

// Whether `port` is one of 5554 to 5585, where adb looks for emulators.
bool isEmulatorPort(int port);
// Whether a relay may listen on `port`: from 1024 to 65535, and no emulator port.
bool isRelayPort(int port);

// A uniformly random port from 1024 to 65535, from a generator of the calling thread's own
// (seeded once per thread from the system's random device). Any thread; never blocks.
int drawRandomPort();
// The same from 1024 to 32767, below the ports the systems hand out to outgoing connections
// (Linux from 32768, Windows from 49152), so that no connection of another program holds a port
// that a relay is to listen on again in a later run.
constexpr int kHighestStableRelayPort = 32767;
int drawStablePort();

// Draws a port from `source` (empty: drawRandomPort) and tries to bind a fresh socket, with no
// option set, to "127.0.0.1" and that port; the socket is closed again at once. Returns the first
// port that isRelayPort accepts and whose bind succeeded, so the port was free on the loopback
// address a moment ago. A port it may not take, or a failed bind, draws again; after 1,000 such
// failed draws in a row it gives up with a SocketError. Any thread may call it; it blocks only on
// the binds. Throws SocketError as well when a probe socket cannot be created.
int findFreePort(const PortSource& source = PortSource());

}  // namespace kavori
