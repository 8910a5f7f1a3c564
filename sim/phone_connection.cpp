/*
 * Carries the bytes of one host connection through two timed links with an ADB session between
 * them. Reading only stamps bytes into the uplink; advance() later takes out what has arrived,
 * feeds the session, queues its replies on the downlink and moves due bytes to the output buffer,
 * which onWritable() sends. No call blocks, so one poll loop can drive many connections.
 */
#include "sim/phone_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kavori::sim {
namespace {

// The uplink holds at most this much before the socket is left to fill (and TCP to push back):
// adb's flow control keeps far less in flight, so only a host ignoring it meets the bound.
constexpr std::size_t kUplinkBound = 4 * 1024 * 1024;
// The sent prefix is cut off only once it reaches 1 MiB, so that not every partial write moves the
// whole remainder.
constexpr std::size_t kCompactAfter = 1024 * 1024;

LinkShape shapeOf(const PhoneLink& link) {
    return LinkShape{link.latency, link.rateBps};
}

bool unshaped(const PhoneLink& link) {
    return link.latency.count() == 0 && link.rateBps == 0;
}

}  // namespace

PhoneConnection::PhoneConnection(UniqueFd fd, int phone, std::string model,
                                 std::shared_ptr<PhoneCounters> counters, const PhoneLink& link)
    : m_fd(std::move(fd)),
      m_phone(phone),
      m_session(phone, std::move(model), std::move(counters)),
      m_link(link),
      m_uplink(shapeOf(link)),
      m_downlink(shapeOf(link)) {}

void PhoneConnection::setLink(const PhoneLink& link) {
    m_link = link;
    m_uplink.setShape(shapeOf(link));
    m_downlink.setShape(shapeOf(link));
}

// After the host's end of data the socket stays readable for good, so asking for POLLIN again
// would make poll return at once, over and over.
short PhoneConnection::wantedEvents() const {
    short events = 0;
    if (!m_hostClosed && m_uplink.queued() < kUplinkBound) {
        events |= POLLIN;
    }
    if (m_sent < m_out.size()) {
        events |= POLLOUT;
    }
    return events;
}

// Does one recv per call; data left over makes poll report the socket again. The buffer can be
// shared between connections because the shaper copies the bytes.
bool PhoneConnection::onReadable(LinkTime now, std::vector<char>& buffer) {
    if (m_hostClosed) {
        return true;
    }
    const ssize_t n = ::recv(m_fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0) {
        m_hostClosed = true;
        return true;
    }
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    m_uplink.push(std::string_view(buffer.data(), static_cast<std::size_t>(n)), now);
    return true;
}

// The shortcut needs an empty downlink, or new bytes would overtake queued ones. With a handshake
// delay, `enter` lies after `now`, so even an unshaped link queues the reply.
void PhoneConnection::toHost(const std::string& bytes, LinkTime enter, LinkTime now) {
    if (bytes.empty()) {
        return;
    }
    // Straight to the socket when nothing shapes the link and nothing is held back.
    if (enter <= now && m_downlink.empty() && unshaped(m_link)) {
        m_out += bytes;
        return;
    }
    m_downlink.push(bytes, enter);
}

bool PhoneConnection::advance(LinkTime now) {
    if (!m_uplink.empty()) {
        m_arrived.clear();
        m_uplink.take(now, m_arrived);
        if (!m_arrived.empty()) {
            m_replies.clear();
            const std::uint64_t handshakesBefore = m_session.handshakes();
            if (!m_session.receive(m_arrived, m_replies)) {
                return false;
            }
            // The reply to a CNXN, and whatever follows it, enters the link late.
            const bool handshake = m_session.handshakes() != handshakesBefore;
            toHost(m_replies, handshake ? now + LinkTime(m_link.handshakeDelay) : now, now);
        }
    }
    // Also run when nothing new arrived, since earlier replies may have come due.
    if (!m_downlink.empty()) {
        m_downlink.take(now, m_out);
    }
    if (m_hostClosed && m_uplink.empty()) {
        return false;
    }
    return onWritable();
}

// A full socket is not a failure: the rest stays in m_out and wantedEvents() asks for POLLOUT.
bool PhoneConnection::onWritable() {
    while (m_sent < m_out.size()) {
        const ssize_t n = ::send(m_fd.get(), m_out.data() + m_sent, m_out.size() - m_sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (m_sent >= kCompactAfter) {
                m_out.erase(0, m_sent);
                m_sent = 0;
            }
            return true;
        } else {
            return false;
        }
    }
    m_out.clear();
    m_sent = 0;
    return true;
}

// Unsent bytes in m_out are not counted here, as POLLOUT wakes the loop for them.
std::optional<LinkTime> PhoneConnection::nextDue() const {
    const auto up = m_uplink.nextArrival();
    const auto down = m_downlink.nextArrival();
    if (up && down) {
        return std::min(*up, *down);
    }
    return up ? up : down;
}

}  // namespace kavori::sim
