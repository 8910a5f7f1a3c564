#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/host_resolver.h"
#include "relay/connection_pump.h"
#include "relay/free_port.h"
#include "service/rental_record.h"

namespace kavori {

// One record's relay as the group set it up: the record's index among the group's records
// (0, 1, ...), its local endpoint ("address:port") and the phone's remote endpoint.
struct RelayEndpoint {
    std::size_t record = 0;
    std::string endpoint;
    std::string remoteHost;
    int remotePort = 0;
};

// What a relay group reports to the rest of the tool. Empty members are skipped.
struct RelayHooks {
    // Registers a record's relay (the caller files its local endpoint under the caller's token).
    // Called on the group's thread.
    std::function<void(const RelayEndpoint&)> registerEndpoint;
    // Has adb connect to the relay's local endpoint: it queues the run and returns at once (the
    // group calls it on its own thread and never waits for adb). It must not fail the group: a run
    // that cannot start now waits in its queue or is reported by a diagnostic line.
    std::function<void(const RelayEndpoint&)> connectAdb;
    // Appends a device row (name, local endpoint, the texts of expiry and status). Called on the
    // group's thread; it must hand the work to the GUI thread itself.
    std::function<void(const std::string& name, const std::string& device,
                       const std::string& expiry, const std::string& status)>
        appendRow;
    // Says that one pair's phone side failed: the connect to the phone failed (refused, timed
    // out, unreachable, name not resolved), or the phone's side ended the pair (its connection
    // reached the end of its stream, or a read or write on it failed) before adb's side did. At
    // most once per pair; never for a pair that adb's side ended first. `device` is the
    // listener's "address:port" as registered (RelayEndpoint::endpoint). Called on a handler or
    // pump thread, several at once; each pair keeps a copy, so what it uses must live as long as
    // the pairs (the run).
    std::function<void(const std::string& device)> phoneFailed;
    // Says how the set-up ended: exactly once per runRelayGroup call, on the group's thread,
    // after the last record's row (or the failure) and before serving starts. false when the own
    // address could not be resolved or a record failed (its listeners are closed by then), true
    // with no records or when every record got its listener. An exception from it is ignored.
    std::function<void(bool ok)> setUpDone;
    // A port map's: the port a record's relay should listen on again (empty: a drawn one), and,
    // once its listener is open, the port it got on `localHost` and, when that is not the kept
    // one, why the kept one could not be bound. Both on the group's thread, before the record's
    // registerEndpoint.
    std::function<std::optional<int>(const RentalRecord&)> keptPort;
    std::function<void(const RentalRecord&, const std::string& localHost, int port,
                       const std::string& whyNotKept)>
        portTaken;
    // Where a port map draws a relay's fresh port (empty: drawRandomPort over the whole range).
    PortSource freshPorts;
};

// Test seams of a relay group; empty members take the real behaviour.
struct RelaySeams {
    // Whether a peer (dotted address) may use a relay on `localHost`; default isLocalPeer.
    std::function<bool(const std::string& peerAddress, const std::string& localHost)> peerAllowed;
    // Draws the port for the next listener; default findFreePort(portSource). May throw
    // SocketError. An emulator port (isEmulatorPort) is drawn again, up to 1,000 in a row.
    std::function<int()> drawPort;
    // The random source of the default drawPort; empty: drawRandomPort.
    PortSource portSource;
    // Handed to handleClient for every pair the group joins.
    PairSeams pair;
};

// Runs one token's relay group for the records of its lookup (the whole group's life):
//  1. Resolves the machine's own address with `resolver` (a failure ends the group at once).
//  2. With no records, ends at once.
//  3. For each record in order: draws a free port (never one of 5554 to 5585, which adb scans
//     for emulators) and listens on the own address there with a backlog of 5 (a port found in
//     use there is drawn again; the draw gives up after 1,000 failed draws in a row), then
//     registers the record's RelayEndpoint (its index in `records`, "address:port" and the
//     record's remote host and port), writes the line "<device>  -  <remote endpoint>", queues
//     `connectAdb` with the same RelayEndpoint and appends the row. A record that could not be
//     read (nothing in its place) or cannot be given a listener ends the group: every listener it
//     opened is closed, that record and the later ones get nothing, and what the earlier ones
//     registered and appended stays. So the hooks see records 0, 1, ... in order, without a gap.
//     Each of these ends of the set-up is reported through hooks.setUpDone (see there). After
//     each record it already serves the listeners opened so far, without waiting (as in 4).
//  4. Serves every listener until serving fails: waits at most 1 s at a time; each accepted
//     connection from this machine gets the line "New connection from ('a.b.c.d', port)" and a
//     handler thread (handleClient) joining it to its record's phone, whose phone-side failure
//     is reported through hooks.phoneFailed; any other peer is closed at
//     once with the line "Refused connection from ('a.b.c.d', port)". An accept that fails for
//     that connection alone is skipped (after a 100 ms pause through `clock` when descriptors or
//     memory ran out); a handler thread that cannot start closes that connection with an
//     "Error handling client: " line. A failed wait or any other accept failure closes every
//     listener and returns.
// Blocks for the group's whole life, normally the rest of the run: call it on a thread of its own.
// `resolver`, `clock`, the hooks and the seams must outlive the call; the connections it hands on
// live on after it returns. Never throws.
void runRelayGroup(const std::vector<std::optional<RentalRecord>>& records, HostResolver& resolver,
                   Clock& clock, const RelayHooks& hooks, const RelaySeams& seams = RelaySeams());

}  // namespace kavori
