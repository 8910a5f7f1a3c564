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

// The serials of the devices the server on `port` lists (host:devices), in order, read to the
// end of the connection; nothing when it did not answer by `until`, refused, or its reply is not
// whole (readOnePayload: more or fewer bytes than the length says, as when a listing past 65535
// bytes gets 5 hex digits). A reply that is not whole is never read as a device list: one
// diagnostic line says so, naming the port and the byte counts. Blocks; any thread; never throws.
std::optional<std::vector<std::string>> adbServerSerials(int port, const Deadline& until);

// What askLongListing read.
struct LongListing {
    enum class Read { Whole, Corrupt, NoAnswer };
    Read read = Read::NoAnswer;
    std::vector<LongListingLine> lines;  // when Whole, in listing order
    std::size_t bytes = 0;               // the payload's length when Whole
};
// host:devices-l to the server on 127.0.0.1:`port` on a connection of its own, read to the end
// of the connection (the server closes it after the reply). Whole when the bytes after OKAY are
// exactly one length prefix and that many bytes; Corrupt when more or fewer arrive (one
// diagnostic line says so, naming the port and the byte counts); NoAnswer when no server
// answered by `until`, or it refused. Blocks; any thread; never throws.
//
// Also Corrupt (with its line): a payload that is whole but holds a line parseLongListing cannot
// read, or a reply past kMaxReplyRead bytes (no more is read). Also NoAnswer: a reply that does
// not begin with OKAY or FAIL (not an adb server), or a connection still open at `until`.
LongListing askLongListing(int port, const Deadline& until);

// The most bytes askLongListing and adbServerSerials read of one reply: adb sends at most 1 MiB
// of payload (its MAX_PAYLOAD) with its status and length.
constexpr std::size_t kMaxReplyRead = 1024 * 1024 + 16;

}  // namespace kavori
