#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/shell_command.h"

namespace kavori::sim {

// The device side of adb's "sync:" service in its first form (the one adb uses with a phone that
// announces no features), as a state machine without I/O. Requests are an 8-byte header, a
// 4-letter id and a little-endian 32-bit length, then that many bytes:
//
//   STAT <n> PATH        -> "STAT" mode size mtime (u32 each; all 0: no such path)
//   SEND <n> "PATH,MODE" then DATA <n> BYTES ... (n <= 64 KiB each), then DONE <mtime>
//                        -> "OKAY" 0, or "FAIL" <n> MESSAGE
//   RECV <n> PATH        -> "FAIL" <n> MESSAGE (no file can be read back)
//   LIST <n> PATH        -> "DONE" and 16 zero bytes (every folder is empty)
//   QUIT 0               ends the service
//
// Pushed bytes are counted (PhoneCounters::pushedBytes) and dropped. "/", "/data",
// "/data/local", "/data/local/tmp" and "/sdcard" are folders; a path pushed to is a file of the
// size pushed until the service ends; any other path does not exist. Not thread-safe.
class SyncService {
  public:
    explicit SyncService(std::shared_ptr<PhoneCounters> counters);

    // Takes bytes of the stream from the host and appends the replies they call for to `out`.
    // Returns false when the service has ended (QUIT, or a request that it cannot follow, after
    // which a FAIL has been appended); the stream should then be closed once `out` is sent.
    bool receive(std::string_view bytes, std::string& out);

    bool ended() const { return m_ended; }

  private:
    enum class State { Header, Body, Data };

    void handleRequest(std::string& out);
    void startSend(std::string_view argument, std::string& out);
    void fail(std::string_view message, std::string& out);
    void replyStat(std::string_view path, std::string& out) const;

    std::shared_ptr<PhoneCounters> m_counters;
    State m_state = State::Header;
    std::string m_pending;  // the header or body being gathered
    std::uint32_t m_id = 0;
    std::uint32_t m_length = 0;
    std::uint32_t m_dataLeft = 0;  // State::Data: bytes of the DATA chunk still to come
    bool m_sending = false;        // between SEND and DONE
    std::string m_sendPath;
    std::uint64_t m_sendSize = 0;
    std::string m_lastPushedPath;
    std::uint64_t m_lastPushedSize = 0;
    bool m_ended = false;
};

}  // namespace kavori::sim
