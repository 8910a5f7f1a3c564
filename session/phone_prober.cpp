#include "session/phone_prober.h"

#include <algorithm>

namespace kavori {

std::chrono::milliseconds probeWait(int step) {
    using namespace std::chrono_literals;
    static const std::chrono::milliseconds waits[] = {5s, 10s, 20s, 30s};
    return waits[std::clamp(step, 0, 3)];
}

void runProbeLoop(Clock& clock, const std::function<bool(const std::string& host, int port)>& probe,
                  ProbeSubject& subject) {
    for (;;) {
        const std::optional<ProbeTarget> target = subject.nextProbe();
        if (!target) {
            return;
        }
        clock.sleepFor(target->wait);
        if (!subject.stillWanted()) {
            return;
        }
        if (!probe || !probe(target->host, target->port)) {
            continue;
        }
        if (!subject.phoneAnswered()) {
            return;
        }
    }
}

}  // namespace kavori
