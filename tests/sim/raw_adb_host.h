#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/adb_message.h"

namespace kavori::testing {

struct AdbPacket {
    sim::AdbHeader header;
    std::string payload;
};

// Takes the first whole message off `bytes`, if there is one.
std::optional<AdbPacket> takePacket(std::string& bytes);
// Takes every whole message off `bytes`; a trailing partial message is left there.
std::vector<AdbPacket> takePackets(std::string& bytes);

// One message as bytes.
std::string packet(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                   const std::string& payload = {});

// The host's CNXN as adb 1.0.41 sends it.
std::string hostConnect(std::uint32_t maxPayload = 1024 * 1024);

// A minimal adb host over a real TCP connection to 127.0.0.1:port, for checks that the real adb
// cannot make (what arrives, and when). Blocking; not thread-safe.
class RawAdbHost {
  public:
    explicit RawAdbHost(int port);  // throws std::runtime_error when it cannot connect
    ~RawAdbHost();
    RawAdbHost(const RawAdbHost&) = delete;
    RawAdbHost& operator=(const RawAdbHost&) = delete;

    void send(const std::string& bytes);
    // The next message, or nothing when none arrives within `timeout` or the peer closed.
    std::optional<AdbPacket> next(std::chrono::milliseconds timeout);
    // True when the peer has closed the connection within `timeout` (unread messages are
    // skipped).
    bool closedWithin(std::chrono::milliseconds timeout);

  private:
    int m_fd = -1;
    std::string m_input;
    bool m_closed = false;
};

}  // namespace kavori::testing
