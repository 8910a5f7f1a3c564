#include "watchers/liveness_watcher.h"

#include "base/diagnostics.h"
#include "base/threads.h"
#include "service/token_file.h"
#include "service/token_mask.h"

namespace kavori {
namespace {

// Looks `token` up and acts on the answer; returns true when its endpoints were disconnected (the
// pass then goes straight on), false when the wait follows. The reply is dropped on return, so a
// watcher holds no document through its long waits.
bool checkToken(const std::string& token, const LivenessHooks& hooks) {
    const LookupResult result = hooks.lookUp(token);
    if (result.kind != LookupResult::Kind::Sai_Token) {
        return false;
    }
    if (!result.serviceAnswered()) {
        // An outage or a maintenance page is not a verdict on the token: nothing is dropped.
        writeDiagnostic("Token check: the service could not be asked about " + maskToken(token) +
                        " (" + result.failureText + "); nothing is disconnected");
        return false;
    }
    const std::vector<std::string> endpoints = hooks.endpointsOf(token);
    if (!endpoints.empty() && hooks.disconnecting) {
        hooks.disconnecting(token, endpoints, result.failureText);
    }
    for (const std::string& endpoint : endpoints) {
        auto disconnect = hooks.disconnect;
        startDetached("adb-disconnect", [disconnect, endpoint] { disconnect(endpoint); });
    }
    return !endpoints.empty();
}

// One pass over the token file; returns whether it made a wait of its own. Throws when the token
// file cannot be read.
bool runPass(Clock& clock, const LivenessHooks& hooks) {
    bool waited = false;
    for (const std::string& token : hooks.readTokens()) {
        if (!checkToken(token, hooks)) {
            clock.sleepFor(kLivenessWait);
            waited = true;
        }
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
