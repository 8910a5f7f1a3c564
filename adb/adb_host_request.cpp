#include "adb/adb_host_request.h"

#include <algorithm>

namespace kavori {
namespace {

// The longest single wait for bytes while a deadline holds: the clock is looked at between two.
constexpr std::chrono::milliseconds kWaitSlice{100};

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
    const auto answer = askAdbServer(port, "host:devices", until);
    if (!answer || !answer->okay) {
        return std::nullopt;
    }
    try {
        std::vector<std::string> serials;
        for (const TrackedDevice& device : parseDeviceList(answer->text)) {
            serials.push_back(device.serial);
        }
        return serials;
    } catch (const HostProtocolError&) {
        return std::nullopt;
    }
}

}  // namespace kavori
