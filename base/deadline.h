#pragma once

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/mutex.h"

namespace kavori {

// A point in time on a Clock, for every bounded wait of the tool: made from "this long from now"
// and asked whether it has passed, how long is left, or to wait on a condition until it passes.
// On a test's manual clock the whole wait moves with the test's own time. Copyable; the clock
// must outlive every copy. Any thread.
class Deadline {
  public:
    // `within` from now on `clock` (a negative span is now).
    Deadline(const Clock& clock, std::chrono::milliseconds within)
        : m_clock(&clock), m_at(clock.now() + std::max(within, std::chrono::milliseconds(0))) {}
    // The reading `at` of `clock` (Clock::now()).
    static Deadline at(const Clock& clock, std::chrono::milliseconds at) {
        Deadline deadline(clock, std::chrono::milliseconds(0));
        deadline.m_at = at;
        return deadline;
    }

    const Clock& clock() const { return *m_clock; }
    // The clock's reading at which it passes.
    std::chrono::milliseconds at() const { return m_at; }
    bool passed() const { return m_clock->now() >= m_at; }
    // What is left of it, never below zero.
    std::chrono::milliseconds left() const {
        return std::max(m_at - m_clock->now(), std::chrono::milliseconds(0));
    }
    // The earlier of this one and `within` from now on the same clock.
    Deadline atMost(std::chrono::milliseconds within) const {
        return at(*m_clock, std::min(m_at, m_clock->now() + within));
    }

    // Waits on `condition`, `lock` held, until it is notified or the deadline passes. May return
    // early: callers wait in a loop over their condition and passed().
    void wait(ConditionVariable& condition, MutexLock& lock) const {
        m_clock->waitUntil(condition, lock, m_at);
    }

  private:
    const Clock* m_clock;
    std::chrono::milliseconds m_at;
};

}  // namespace kavori
