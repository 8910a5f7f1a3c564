/*
 * Backs the Clock interface with the standard library: waits block the calling thread, and
 * readings come from the steady clock, so changes to the system's date cannot skew differences.
 */
#include "base/clock.h"

#include <thread>

namespace kavori {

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

}  // namespace kavori
