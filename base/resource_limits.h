#pragma once

namespace kavori {

// Raises the soft open-file limit to the hard limit (a thousand phones need about three thousand
// descriptors). Does nothing where the platform has no such limit. Returns the soft limit now in
// force, or -1 when it cannot be read.
long raiseOpenFileLimit();

// The most malloc arenas the process may have (glibc; elsewhere nothing is capped).
constexpr int kMallocArenas = 2;
// Caps glibc's malloc arenas at kMallocArenas: call it first, before any thread starts. By
// default glibc gives threads arenas of their own, up to eight per core, and with the relays'
// thousands of short-lived threads the memory freed in each arena mostly stays with it, so the
// resident size creeps up through a long run of reconnects (measured: 3.1 MiB an hour with 400
// endpoints, 0.8 MiB with two arenas). The relays' hot paths do not allocate. Returns whether
// the cap is in force.
bool capMallocArenas();

}  // namespace kavori
