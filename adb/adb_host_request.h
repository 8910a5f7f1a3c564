#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb_host_protocol.h"
#include "base/deadline.h"
#include "net/socket.h"

namespace kavori {

// The next item of the reply on `socket`, reading as needed; nothing when the connection ends
// first or `until` passes first, however the bytes trickle in: the bound is one deadline for the
// whole item, not one per read. With `until` already passed, only what has arrived by now is
// read. Without `until`, no bound (a stop shuts the socket down to end the wait). While bounded
// it waits for bytes in slices of at most 100 ms, looking at the deadline's clock between them.
// Throws SocketError and HostProtocolError.
std::optional<HostReplyItem> receiveItem(const Socket& socket, HostReplyReader& reader,
                                         const std::optional<Deadline>& until);

// Writes one host request for `service` ("host:version"). Throws SocketError.
void sendRequest(const Socket& socket, std::string_view service);

// What an adb server said to one request: its status and, after OKAY, the first payload (empty
// when the server closed the connection without one).
struct HostAnswer {
    bool okay = false;
    std::string text;  // FAIL's message, or OKAY's payload
};

// One request to the adb server on 127.0.0.1:`port` on a connection of its own, the whole
// exchange (connect, request, status, payload) bounded by one deadline, `until`. Nothing when no
// server answered in time or the reply is not the host protocol. Blocks; any thread; never
// throws.
std::optional<HostAnswer> askAdbServer(int port, std::string_view service, const Deadline& until);

// The serials of the devices the server on `port` lists (host:devices), in order; nothing when
// it did not answer by `until`. Blocks; any thread; never throws.
std::optional<std::vector<std::string>> adbServerSerials(int port, const Deadline& until);

}  // namespace kavori
