#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace kavori::testing {

// A clock that only moves when the test moves it. sleepFor blocks until the test has advanced the
// clock past the wait's end; the test can wait (in real time, with a deadline) until a number of
// threads are blocked, and read how long each of them asked to wait.
class ManualClock final : public Clock {
  public:
    using ms = std::chrono::milliseconds;

    void sleepFor(ms duration) override;

    // Moves the clock forward and releases every wait that has ended.
    void advance(ms duration);
    // Moves the clock to the end of the earliest pending wait (releasing it and any that end
    // together with it). Returns false when nothing is waiting.
    bool advanceToNextWait();

    // Blocks (real time) until at least `count` threads are waiting, or `timeout` passes.
    bool waitForSleepers(std::size_t count, ms timeout = ms(10000)) const;
    // How long each currently blocked wait asked for, in the order the waits began.
    std::vector<ms> pendingWaits() const;
    // Every duration ever asked for, in order.
    std::vector<ms> history() const;
    ms now() const override;
    // A bounded wait on a condition: it ends when notified or once the test has moved the clock to
    // `until` (the clock is looked at every few real milliseconds, since the test's advance does
    // not reach the condition). Not a sleeper: it shows in boundedWaits, not in pendingWaits.
    void waitUntil(ConditionVariable& condition, MutexLock& lock, ms until) const override;
    // Blocks (real time) until at least `count` bounded waits are under way, or `timeout` passes.
    bool waitForBoundedWaits(std::size_t count, ms timeout = ms(10000)) const;

  private:
    struct Sleeper {
        std::uint64_t id;
        ms deadline;
        ms requested;
    };
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    ms m_now{0};                             // guarded by m_mutex
    std::uint64_t m_nextId = 0;              // guarded by m_mutex
    std::vector<Sleeper> m_sleepers;         // guarded by m_mutex
    std::vector<ms> m_history;               // guarded by m_mutex
    mutable std::size_t m_boundedWaits = 0;  // guarded by m_mutex
};

}  // namespace kavori::testing
