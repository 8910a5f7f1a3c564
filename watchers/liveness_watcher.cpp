#include "watchers/liveness_watcher.h"

#include <algorithm>

#include "base/threads.h"

namespace kavori {
namespace {

// One pass over the token file; returns whether it made a wait of its own. Throws when the token
// file cannot be read.
bool runPass(Clock& clock, const LivenessHooks& hooks) {
    bool waited = false;
    for (std::string token : hooks.readTokens()) {
        token.erase(std::remove(token.begin(), token.end(), '\n'), token.end());
        if (hooks.lookUp(token).kind == LookupResult::Kind::Sai_Token) {
            const std::vector<std::string> endpoints = hooks.endpointsOf(token);
            if (!endpoints.empty()) {
                for (const std::string& endpoint : endpoints) {
                    auto disconnect = hooks.disconnect;
                    startDetached("adb-disconnect",
                                  [disconnect, endpoint] { disconnect(endpoint); });
                }
                continue;
            }
        }
        clock.sleepFor(kLivenessWait);
        waited = true;
    }
    return waited;
}

}  // namespace

void runLivenessWatcher(Clock& clock, const LivenessHooks& hooks) {
    for (;;) {
        bool waited = false;
        try {
            waited = runPass(clock, hooks);
        } catch (...) {
            clock.sleepFor(kLivenessWait);
            continue;
        }
        if (!waited) {
            clock.sleepFor(kLivenessIdlePause);
        }
    }
}

}  // namespace kavori
