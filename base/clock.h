#pragma once

#include <chrono>
#include <memory>

namespace kavori {

// Every wait of every loop goes through a Clock, so tests can run an 18000 s wait in no time.
class Clock {
  public:
    virtual ~Clock() = default;
    // Blocks the calling thread for `duration`. Any thread may call it.
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
    // The time on this clock: only differences between two readings mean anything. Any thread.
    virtual std::chrono::milliseconds now() const = 0;
};

// The real clock: a plain sleep.
class SystemClock final : public Clock {
  public:
    void sleepFor(std::chrono::milliseconds duration) override;
    // The steady clock's time.
    std::chrono::milliseconds now() const override;
};

std::shared_ptr<Clock> makeSystemClock();

}  // namespace kavori
