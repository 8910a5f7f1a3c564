#include "base/clock.h"

#include <thread>

namespace kavori {

void Clock::waitUntil(ConditionVariable& condition, MutexLock& lock,
                      std::chrono::milliseconds until) const {
    const std::chrono::milliseconds left = until - now();
    if (left > std::chrono::milliseconds(0)) {
        condition.wait_for(lock, left);
    }
}

void SystemClock::sleepFor(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

std::chrono::milliseconds SystemClock::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

std::shared_ptr<Clock> makeSystemClock() {
    return std::make_shared<SystemClock>();
}

const Clock& realClock() {
    static const SystemClock* const clock = new SystemClock();
    return *clock;
}

}  // namespace kavori
