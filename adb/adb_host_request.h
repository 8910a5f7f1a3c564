#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb_host_protocol.h"
#include "base/clock.h"
#include "net/socket.h"

namespace kavori {

// The next item of the reply on `socket`, reading as needed; nothing when the connection ends
// first or `until` (a time on `clock`) passes first, however the bytes trickle in: the bound is
// one deadline for the whole item, not one per read. With `until` already passed, only what has
// arrived by now is read. Without `until`, no bound (a stop shuts the socket down to end the
// wait). While bounded it waits for bytes in slices of at most 100 ms, looking at `clock` between
// them. Throws SocketError and HostProtocolError.
std::optional<HostReplyItem> receiveItem(const Socket& socket, HostReplyReader& reader,
                                         const Clock& clock,
                                         std::optional<std::chrono::milliseconds> until);

// Writes one host request for `service` ("host:version"). Throws SocketError.
void sendRequest(const Socket& socket, std::string_view service);

// What an adb server said to one request: its status and, after OKAY, the first payload (empty
// when the server closed the connection without one).
struct HostAnswer {
    bool okay = false;
    std::string text;  // FAIL's message, or OKAY's payload
};

// One request to the adb server on 127.0.0.1:`port` on a connection of its own, the whole
// exchange (connect, request, status, payload) bounded by one deadline, `until` on `clock`.
// Nothing when no server answered in time or the reply is not the host protocol. Blocks; any
// thread; never throws.
std::optional<HostAnswer> askAdbServer(const Clock& clock, int port, std::string_view service,
                                       std::chrono::milliseconds until);

// The serials of the devices the server on `port` lists (host:devices), in order; nothing when
// it did not answer by `until` (on `clock`). Blocks; any thread; never throws.
std::optional<std::vector<std::string>> adbServerSerials(const Clock& clock, int port,
                                                         std::chrono::milliseconds until);

}  // namespace kavori
