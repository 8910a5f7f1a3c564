#include "adb/adb_host_request.h"

#include <algorithm>

#include "base/diagnostics.h"

namespace kavori {
namespace {

// The longest single wait for bytes while a deadline holds: the clock is looked at between two.
constexpr std::chrono::milliseconds kWaitSlice{100};

// A reply read to the end of its connection: its status and every byte after it.
struct WholeReply {
    bool okay = false;
    std::string afterStatus;
};

// `service` to the server on `port`, and its reply read until the server closes the connection
// (or kMaxReplyRead bytes have come: then nothing more is read, and the reply is not whole).
// Nothing when no server answered, the reply does not begin with OKAY or FAIL, or the connection
// was still open at `until`; after FAIL the rest is not looked at. Never throws.
std::optional<WholeReply> askToTheEnd(int port, std::string_view service, const Deadline& until) {
    try {
        const auto left = std::max(std::chrono::milliseconds(1), until.left());
        const Socket socket = connectTcpWithin("127.0.0.1", port, left);
        sendRequest(socket, service);
        std::string bytes;
        char buffer[16384];
        for (;;) {
            if (bytes.size() >= kMaxReplyRead) {
                break;  // more than adb ever sends: not whole, whatever would follow
            }
            const auto wait = until.left();
            if (waitReadable({socket.get()}, std::min(wait, kWaitSlice)).empty()) {
                if (wait == std::chrono::milliseconds(0)) {
                    return std::nullopt;  // still open at the deadline: the answer is not over
                }
                continue;
            }
            const std::size_t received = receiveSome(socket, buffer, sizeof buffer);
            if (received == 0) {
                break;
            }
            bytes.append(buffer, received);
        }
        const std::string_view status = std::string_view(bytes).substr(0, 4);
        if (status != "OKAY" && status != "FAIL") {
            return std::nullopt;  // no status, or not an adb server
        }
        return WholeReply{status == "OKAY", bytes.substr(4)};
    } catch (const std::exception&) {
        return std::nullopt;  // no server, or a reset
    }
}

// The one line for a reply that is not whole.
void writeCorrupt(int port, std::string_view service, std::size_t afterStatus,
                  const std::string& why) {
    writeDiagnostic("adb server on port " + std::to_string(port) + ": the reply to " +
                    std::string(service) + " is corrupt, not read as a device list: " +
                    std::to_string(afterStatus) + " bytes after OKAY; " + why);
}

}  // namespace

std::optional<HostReplyItem> receiveItem(const Socket& socket, HostReplyReader& reader,
                                         const std::optional<Deadline>& until) {
    char buffer[4096];
    for (;;) {
        if (auto item = reader.next()) {
            return item;
        }
        if (until) {
            const auto left = until->left();
            if (waitReadable({socket.get()}, std::min(left, kWaitSlice)).empty()) {
                if (left == std::chrono::milliseconds(0)) {
                    return std::nullopt;  // past the deadline, and nothing more has arrived
                }
                continue;
            }
        }
        const std::size_t received = receiveSome(socket, buffer, sizeof buffer);
        if (received == 0) {
            return std::nullopt;
        }
        reader.feed(std::string_view(buffer, received));
    }
}

void sendRequest(const Socket& socket, std::string_view service) {
    const std::string request = encodeHostRequest(service);
    sendAll(socket, request.data(), request.size());
}

std::optional<HostAnswer> askAdbServer(int port, std::string_view service, const Deadline& until) {
    try {
        const auto left = std::max(std::chrono::milliseconds(1), until.left());
        const Socket socket = connectTcpWithin("127.0.0.1", port, left);
        sendRequest(socket, service);
        HostReplyReader reader;
        const auto status = receiveItem(socket, reader, until);
        if (!status || until.passed()) {
            return std::nullopt;
        }
        HostAnswer answer;
        answer.okay = status->kind == HostReplyItem::Kind::Okay;
        // FAIL's message, or OKAY's first payload; a server that closes after OKAY sent none.
        if (const auto item = receiveItem(socket, reader, until)) {
            answer.text = item->text;
        } else if (!answer.okay || until.passed()) {
            return std::nullopt;
        }
        return answer;
    } catch (const std::exception&) {
        return std::nullopt;  // no server, a reset, or not the host protocol
    }
}

std::optional<std::vector<std::string>> adbServerSerials(int port, const Deadline& until) {
    const auto reply = askToTheEnd(port, "host:devices", until);
    if (!reply || !reply->okay) {
        return std::nullopt;
    }
    const OnePayload read = readOnePayload(reply->afterStatus);
    if (!read.whole) {
        writeCorrupt(port, "host:devices", reply->afterStatus.size(), read.why);
        return std::nullopt;
    }
    try {
        std::vector<std::string> serials;
        for (const TrackedDevice& device : parseDeviceList(read.payload)) {
            serials.push_back(device.serial);
        }
        return serials;
    } catch (const HostProtocolError&) {
        return std::nullopt;
    }
}

LongListing askLongListing(int port, const Deadline& until) {
    LongListing listing;
    const auto reply = askToTheEnd(port, "host:devices-l", until);
    if (!reply || !reply->okay) {
        return listing;
    }
    const OnePayload read = readOnePayload(reply->afterStatus);
    if (!read.whole) {
        writeCorrupt(port, "host:devices-l", reply->afterStatus.size(), read.why);
        listing.read = LongListing::Read::Corrupt;
        return listing;
    }
    try {
        listing.lines = parseLongListing(read.payload);
    } catch (const HostProtocolError& error) {
        writeCorrupt(port, "host:devices-l", reply->afterStatus.size(), error.what());
        listing.lines.clear();
        listing.read = LongListing::Read::Corrupt;
        return listing;
    }
    listing.read = LongListing::Read::Whole;
    listing.bytes = read.payload.size();
    return listing;
}

}  // namespace kavori
