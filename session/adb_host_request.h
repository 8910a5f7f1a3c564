#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb_host_protocol.h"
#include "relay/socket.h"

namespace kavori {

// The next item of the reply on `socket`, reading as needed; nothing when the connection ends
// first or, with a `bound`, no byte comes within it (a bound of 0: only what has arrived already).
// Throws SocketError and HostProtocolError.
std::optional<HostReplyItem> receiveItem(const Socket& socket, HostReplyReader& reader,
                                         std::optional<std::chrono::milliseconds> bound);

// Writes one host request for `service` ("host:version"). Throws SocketError.
void sendRequest(const Socket& socket, std::string_view service);

// What an adb server said to one request: its status and, after OKAY, the first payload (empty
// when the server closed the connection without one).
struct HostAnswer {
    bool okay = false;
    std::string text;  // FAIL's message, or OKAY's payload
};

// One request to the adb server on 127.0.0.1:`port` on a connection of its own, the whole
// exchange bounded by `until`. Nothing when no server answered in time or the reply is not the
// host protocol. Blocks; any thread; never throws.
std::optional<HostAnswer> askAdbServer(int port, std::string_view service,
                                       std::chrono::steady_clock::time_point until);

// The serials of the devices the server on `port` lists (host:devices), in order; nothing when
// it did not answer by `until`. Blocks; any thread; never throws.
std::optional<std::vector<std::string>> adbServerSerials(
    int port, std::chrono::steady_clock::time_point until);

}  // namespace kavori
