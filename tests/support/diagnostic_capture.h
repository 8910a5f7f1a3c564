#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kavori::testing {

// Records every diagnostic line written while it lives (one capture at a time per process).
class DiagnosticCapture {
  public:
    DiagnosticCapture();
    ~DiagnosticCapture();
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    std::vector<std::string> lines() const;
    // Blocks until a line satisfying `match` has been written, or `timeout` passes.
    bool waitFor(const std::function<bool(const std::string&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Convenience: a line that begins with `prefix`.
    bool waitForPrefix(const std::string& prefix,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_added;
    std::vector<std::string> m_lines;  // guarded by m_mutex
};

// Polls `condition` until it holds or `timeout` passes (for facts no one signals, like the number
// of open descriptors). Returns the last result.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace kavori::testing
