#pragma once

#include <chrono>
#include <memory>

#include "base/mutex.h"

namespace kavori {

// Every wait of every loop goes through a Clock, so tests can run an 18000 s wait in no time.
// Bounded waits take a Deadline on it (base/deadline.h).
class Clock {
  public:
    virtual ~Clock() = default;
    // Blocks the calling thread for `duration`. Any thread may call it.
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
    // The time on this clock: only differences between two readings mean anything. Any thread.
    virtual std::chrono::milliseconds now() const = 0;
    // Waits on `condition`, `lock` held, until it is notified or this clock reads `until` (a
    // reading of now()). May return early; callers wait in a loop. The default waits that long
    // in real time, which is right for every clock whose time runs at the real pace. Any thread.
    virtual void waitUntil(ConditionVariable& condition, MutexLock& lock,
                           std::chrono::milliseconds until) const;
};

// The real clock: a plain sleep.
class SystemClock final : public Clock {
  public:
    void sleepFor(std::chrono::milliseconds duration) override;
    // The steady clock's time.
    std::chrono::milliseconds now() const override;
};

std::shared_ptr<Clock> makeSystemClock();

// The process's real clock, whose time is the steady clock's: for the bounds that are the user's
// real time whatever clock the loops wait on (kavori-cli's way out). Never destroyed.
const Clock& realClock();

}  // namespace kavori
