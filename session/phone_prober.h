#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"

namespace kavori {

// The wait before a phone's probe number `step` (0, 1, ...): 5 s, 10 s, 20 s, then every 30 s.
std::chrono::milliseconds probeWait(int step);

// Where and after how long the next probe goes.
struct ProbeTarget {
    std::chrono::milliseconds wait{0};
    std::string host;
    int port = 0;
};

// What a probe loop asks of the keeper whose endpoint it probes. Each member takes the keeper's
// lock itself and returns soon (it may queue adb runs).
class ProbeSubject {
  public:
    virtual ~ProbeSubject() = default;
    // The next probe, its step counted; nothing ends the loop.
    virtual std::optional<ProbeTarget> nextProbe() = 0;
    // After the wait, before probing: false ends the loop (the endpoint is healthy again or no
    // longer kept).
    virtual bool stillWanted() = 0;
    // The phone took the probe's connection: the keeper connects the endpoint again if it needs
    // it. False ends the loop.
    virtual bool phoneAnswered() = 0;
};

// Probes a phone until `subject` ends it: waits (on `clock`) as nextProbe says, then, while still
// wanted, probes (`probe`: a plain TCP connect, closed at once; true when accepted) and tells an
// answer. A probe that finds no phone goes round again. Blocks for the loop's whole life: run it
// on a thread of its own.
void runProbeLoop(Clock& clock, const std::function<bool(const std::string& host, int port)>& probe,
                  ProbeSubject& subject);

}  // namespace kavori
