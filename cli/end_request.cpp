/*
 * Passes an end reason and a cleaned-up flag between threads over one mutex and one condition
 * variable; neither is ever reset, so a wait that starts late returns at once.
 */
#include "cli/end_request.h"

namespace kavori::cli {

void EndRequest::request(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reason) {
        m_reason = reason;
        m_changed.notify_all();
    }
}

std::string EndRequest::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_reason.has_value(); });
    return *m_reason;
}

void EndRequest::wake() {
    // Taking the mutex keeps the notify from falling between a waiter's check of its condition and
    // its sleep.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

void EndRequest::cleanedUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cleanedUp = true;
    m_changed.notify_all();
}

bool EndRequest::waitCleanedUp(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return m_cleanedUp; });
}

}  // namespace kavori::cli
