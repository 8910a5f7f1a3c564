#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "sim/scenario.h"
#include "sim/unique_fd.h"

namespace kavori::sim {

// An append-only JSON-lines file: one JSON object per line, each line written whole by a single
// write, so lines from many request threads never interleave and a reader never sees half a line
// as complete. Safe to call from any thread.
class RequestLog {
  public:
    // Opens (creates, or appends to) `path`. Throws std::runtime_error naming the path and the
    // system's reason when it cannot.
    explicit RequestLog(const std::string& path);
    ~RequestLog() = default;
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Appends `entry` as one line. Text that is not UTF-8 is written with replacement characters.
    // A failed write is reported as a diagnostic line; it never throws.
    void append(const Json& entry);

  private:
    std::mutex m_mutex;
    UniqueFd m_fd;  // guarded by m_mutex
    std::string m_path;
};

// Standard base64 (RFC 4648) with "=" padding.
std::string base64Encode(std::string_view bytes);

// The current UTC time as ISO-8601 with milliseconds, e.g. "2024-05-01T12:34:56.789Z".
std::string isoTimeNow();

}  // namespace kavori::sim
