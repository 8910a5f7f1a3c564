#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/adb_device_session.h"
#include "sim/link_shaper.h"
#include "sim/scenario.h"
#include "sim/unique_fd.h"

namespace kavori::sim {

// One host connection to an emulated phone, over the phone's emulated link:
//
//   socket --read eagerly--> uplink shaper --> AdbDeviceSession --> downlink shaper --> socket
//
// Bytes from the host reach the session only once they have crossed the uplink; the session's
// replies are written only once they have crossed the downlink, and a reply to CNXN enters the
// downlink the handshake delay late. The owner polls the descriptor for the events that
// wantedEvents() names, calls onReadable()/onWritable() on them, and advance() whenever
// nextDue() has come (it may call it more often). Not thread-safe: the phones' loop owns it.
class PhoneConnection {
  public:
    PhoneConnection(UniqueFd fd, int phone, std::string model,
                    std::shared_ptr<PhoneCounters> counters, const PhoneLink& link);

    int fd() const { return m_fd.get(); }
    int phone() const { return m_phone; }
    bool open() const { return m_fd.valid(); }
    AdbDeviceSession& session() { return m_session; }

    // The link for what is sent from now on (bytes in flight keep their timing).
    void setLink(const PhoneLink& link);

    // POLLIN while more may be read (the host has not closed, the uplink is not full), POLLOUT
    // while replies wait for the socket.
    short wantedEvents() const;

    // Reads what the socket holds into the uplink, stamped `now`. Returns false when the
    // connection is to be closed (an error); the host's end of data is kept until the uplink has
    // delivered everything before it.
    bool onReadable(LinkTime now, std::vector<char>& buffer);

    // Writes what waits for the socket. Returns false when the connection is to be closed.
    bool onWritable();

    // Moves every byte due by `now` along (uplink to session to downlink to socket) and writes.
    // Returns false when the connection is to be closed: the host broke the protocol, a write
    // failed, or the host has closed and everything it sent has been handled.
    bool advance(LinkTime now);

    // When advance() next has something to move; nothing while both links are empty.
    std::optional<LinkTime> nextDue() const;

    // Closes the socket (once).
    void close() { m_fd.reset(); }

    // The events the owner's wait watches the descriptor for, as the owner keeps it: nothing
    // while the descriptor is not in its wait.
    std::optional<std::uint32_t>& watchedEvents() { return m_watchedEvents; }

  private:
    // Hands the session's replies to the downlink, which they enter at `enter` (>= now).
    void toHost(const std::string& bytes, LinkTime enter, LinkTime now);

    UniqueFd m_fd;
    std::optional<std::uint32_t> m_watchedEvents;
    int m_phone;
    AdbDeviceSession m_session;
    PhoneLink m_link;
    LinkShaper m_uplink;    // host to phone
    LinkShaper m_downlink;  // phone to host
    std::string m_out;      // bytes to write; m_out[0, m_sent) are gone already
    std::size_t m_sent = 0;
    std::string m_arrived;  // scratch: bytes taken off a link
    std::string m_replies;  // scratch: what the session answers
    bool m_hostClosed = false;
};

}  // namespace kavori::sim
