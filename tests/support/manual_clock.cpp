#include "manual_clock.h"

#include <algorithm>

namespace kavori::testing {

void ManualClock::sleepFor(ms duration) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t id = m_nextId++;
    // A zero duration gives a deadline already reached, so the call returns without blocking but
    // still enters m_history.
    const ms deadline = m_now + duration;
    m_sleepers.push_back({id, deadline, duration});
    m_history.push_back(duration);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_now >= deadline; });
    // Other threads may have erased entries meanwhile, so the entry is found by id, not by
    // position.
    m_sleepers.erase(std::remove_if(m_sleepers.begin(), m_sleepers.end(),
                                    [&](const Sleeper& s) { return s.id == id; }),
                     m_sleepers.end());
    m_changed.notify_all();
}

void ManualClock::advance(ms duration) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += duration;
    m_changed.notify_all();
}

bool ManualClock::advanceToNextWait() {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto pending = std::find_if(m_sleepers.begin(), m_sleepers.end(),
                                [&](const Sleeper& s) { return s.deadline > m_now; });
    if (pending == m_sleepers.end()) {
        return false;
    }
    // With m_now at 0 and deadlines 50 and 30, the search stops at 50 and the loop lowers it to
    // 30.
    ms earliest = pending->deadline;
    for (const auto& s : m_sleepers) {
        if (s.deadline > m_now) {
            earliest = std::min(earliest, s.deadline);
        }
    }
    m_now = earliest;
    m_changed.notify_all();
    return true;
}

bool ManualClock::waitForSleepers(std::size_t count, ms timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(m_sleepers.begin(), m_sleepers.end(),
                                 [&](const Sleeper& s) { return s.deadline > m_now; })) >= count;
    });
}

std::vector<ManualClock::ms> ManualClock::pendingWaits() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ms> waits;
    for (const auto& s : m_sleepers) {
        if (s.deadline > m_now) {
            waits.push_back(s.requested);
        }
    }
    return waits;
}

std::vector<ManualClock::ms> ManualClock::history() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_history;
}

void ManualClock::waitUntil(ConditionVariable& condition, MutexLock& lock, ms until) const {
    {
        std::lock_guard<std::mutex> own(m_mutex);
        if (m_now >= until) {
            return;
        }
        ++m_boundedWaits;
        m_changed.notify_all();
    }
    for (;;) {
        const bool notified =
            condition.wait_for(lock, std::chrono::milliseconds(2)) == std::cv_status::no_timeout;
        std::lock_guard<std::mutex> own(m_mutex);
        if (notified || m_now >= until) {
            --m_boundedWaits;
            m_changed.notify_all();
            return;
        }
    }
}

bool ManualClock::waitForBoundedWaits(std::size_t count, ms timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_boundedWaits >= count; });
}

ManualClock::ms ManualClock::now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

}  // namespace kavori::testing
