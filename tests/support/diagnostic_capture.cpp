/*
 * Collects diagnostic lines through a tap into a mutex-guarded list and lets a test block until a
 * matching line is there. The constructor installs the tap and the destructor replaces it with an
 * empty one; the tap's callback appends and notifies, which wakes waitFor. eventually() shares
 * none of that state and only polls.
 */
#include "diagnostic_capture.h"

#include <algorithm>
#include <thread>

#include "base/diagnostics.h"

namespace kavori::testing {

DiagnosticCapture::DiagnosticCapture() {
    setDiagnosticTap([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        m_added.notify_all();
    });
}

DiagnosticCapture::~DiagnosticCapture() {
    setDiagnosticTap({});
}

std::vector<std::string> DiagnosticCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

bool DiagnosticCapture::waitFor(const std::function<bool(const std::string&)>& match,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before the first wait, so a line recorded earlier counts too. match
    // runs with m_mutex held and must not call lines().
    return m_added.wait_for(lock, timeout,
                            [&] { return std::any_of(m_lines.begin(), m_lines.end(), match); });
}

bool DiagnosticCapture::waitForPrefix(const std::string& prefix,
                                      std::chrono::milliseconds timeout) const {
    return waitFor([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kavori::testing
