#pragma once

namespace kavori {

// Raises the soft open-file limit to the hard limit (a thousand phones need about three thousand
// descriptors). Does nothing where the platform has no such limit. Returns the soft limit now in
// force, or -1 when it cannot be read.
long raiseOpenFileLimit();

// The most descriptors reserveDescriptorTable() makes room for: three a phone (its listener, adb's
// connection, the phone's) for five thousand phones, in 128 KiB of the kernel's memory.
constexpr long kReservedDescriptors = 16384;
// Grows the process's descriptor table at once to hold min(`limit`, kReservedDescriptors)
// descriptors (`limit`: raiseOpenFileLimit()'s; -1 for kReservedDescriptors); call it before any
// thread starts. The kernel doubles a table that fills up, and in a process of more than one
// thread each doubling waits for an RCU grace period (milliseconds to tens of them) while every
// thread that opens a descriptor meanwhile (a relay's accept, a socket, a pipe) waits with it:
// with thousands of relays that came to seven stalls of the whole tool, about a fifth of a second
// in all. The table is never made smaller again; children get a copy only as large as their open
// descriptors need. Does nothing where the platform has no such table (Windows). Returns the
// table's size now, or -1 when it is not known.
long reserveDescriptorTable(long limit);

// The most malloc arenas the process may have (glibc; elsewhere nothing is capped).
constexpr int kMallocArenas = 2;
// Caps glibc's malloc arenas at kMallocArenas: call it first, before any thread starts. By
// default glibc gives threads arenas of their own, up to eight per core, and with the relays'
// thousands of short-lived threads the memory freed in each arena mostly stays with it, so the
// resident size creeps up through a long run of reconnects (measured: 3.1 MiB an hour with 400
// endpoints, 0.8 MiB with two arenas). The relays' hot paths do not allocate. Returns whether
// the cap is in force.
bool capMallocArenas();

// What the programs (and whatever hosts the session as they do) make of their limits first thing,
// while they are one thread: capMallocArenas(), raiseOpenFileLimit(), and
// reserveDescriptorTable() up to the raised limit.
void prepareProcessLimits();

}  // namespace kavori
