#include "session/adb_host_request.h"

#include <algorithm>

namespace kavori {

// The next item of the reply on `socket`, reading as needed; nothing when the connection ends
// first or, with a `bound`, no byte comes within it. Throws SocketError and HostProtocolError.
std::optional<HostReplyItem> receiveItem(const Socket& socket, HostReplyReader& reader,
                                         std::optional<std::chrono::milliseconds> bound) {
    using SteadyClock = std::chrono::steady_clock;
    char buffer[4096];
    for (;;) {
        if (auto item = reader.next()) {
            return item;
        }
        if (bound) {
            // Real time: this bounds a peer's silence, it is no pause of the tracker's own.
            const auto deadline = SteadyClock::now() + *bound;
            while (waitReadable({socket.get()}, *bound).empty()) {
                if (SteadyClock::now() >= deadline) {
                    return std::nullopt;
                }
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

std::optional<HostAnswer> askAdbServer(int port, std::string_view service,
                                       std::chrono::steady_clock::time_point until) {
    using SteadyClock = std::chrono::steady_clock;
    const auto left = [&] {
        return std::max(
            std::chrono::milliseconds(1),
            std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()));
    };
    try {
        const Socket socket = connectTcpWithin("127.0.0.1", port, left());
        sendRequest(socket, service);
        HostReplyReader reader;
        const auto status = receiveItem(socket, reader, left());
        if (!status || SteadyClock::now() > until) {
            return std::nullopt;
        }
        HostAnswer answer;
        answer.okay = status->kind == HostReplyItem::Kind::Okay;
        // FAIL's message, or OKAY's first payload; a server that closes after OKAY sent none.
        if (const auto item = receiveItem(socket, reader, left())) {
            answer.text = item->text;
        } else if (!answer.okay || SteadyClock::now() > until) {
            return std::nullopt;
        }
        return answer;
    } catch (const std::exception&) {
        return std::nullopt;  // no server, a reset, or not the host protocol
    }
}

std::optional<std::vector<std::string>> adbServerSerials(
    int port, std::chrono::steady_clock::time_point until) {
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
