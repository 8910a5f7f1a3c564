/*
 * Builds and splits adb messages as byte strings, and exchanges them over one blocking TCP
 * connection to the loopback address. The splitting functions work on a buffer that the caller
 * owns, so they serve replies produced in memory and bytes read from a socket alike. For the
 * socket, next() collects input in m_input until takePacket() finds a whole message there, and
 * closedWithin() calls next() repeatedly until it has seen the end of the connection.
 */
#include "raw_adb_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavori::testing {

using sim::kAdbHeaderSize;

std::optional<AdbPacket> takePacket(std::string& bytes) {
    if (bytes.size() < kAdbHeaderSize) {
        return std::nullopt;
    }
    const sim::AdbHeader header = sim::decodeAdbHeader(bytes.data());
    // The buffer stays untouched while the payload is incomplete, so the caller can append more
    // and try again from the same header.
    if (bytes.size() < kAdbHeaderSize + header.length) {
        return std::nullopt;
    }
    AdbPacket taken{header, bytes.substr(kAdbHeaderSize, header.length)};
    bytes.erase(0, kAdbHeaderSize + header.length);
    return taken;
}

std::vector<AdbPacket> takePackets(std::string& bytes) {
    std::vector<AdbPacket> packets;
    while (auto taken = takePacket(bytes)) {
        packets.push_back(std::move(*taken));
    }
    return packets;
}

std::string packet(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                   const std::string& payload) {
    std::string bytes;
    sim::appendAdbMessage(bytes, command, arg0, arg1, payload);
    return bytes;
}

std::string hostConnect(std::uint32_t maxPayload) {
    return packet(sim::kAdbCnxn, 0x01000001, maxPayload,
                  "host::features=cmd,stat_v2,shell_v2,ls_v2,fixed_push_mkdir,apex");
}

RawAdbHost::RawAdbHost(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Copied first, because close() may change errno. The socket must be closed here since a
        // constructor that throws gets no destructor call.
        const std::string reason = std::strerror(errno);
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                 reason);
    }
}

RawAdbHost::~RawAdbHost() {
    ::close(m_fd);
}

void RawAdbHost::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::optional<AdbPacket> RawAdbHost::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at before the clock and m_closed, so messages already received are still
        // delivered after the peer has closed.
        if (auto taken = takePacket(m_input)) {
            return taken;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{m_fd, POLLIN, 0};
        // The check on `left` also keeps a negative timeout from poll(), which would take it as
        // "wait forever".
        if (m_closed || left.count() <= 0 || ::poll(&entry, 1, int(left.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_closed = true;
            return std::nullopt;
        }
        m_input.append(buffer, static_cast<std::size_t>(n));
    }
}

bool RawAdbHost::closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_closed && std::chrono::steady_clock::now() < deadline) {
        next(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
    }
    return m_closed;
}

}  // namespace kavori::testing
