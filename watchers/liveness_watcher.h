#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "service/lookup_result.h"

namespace kavori {

constexpr std::chrono::seconds kLivenessWait{18000};
// The pause before the next pass when a pass made no 18000 s wait (no lines, or every token
// rejected while it had endpoints), so such passes do not follow one another without end: a
// rejected token's endpoints are disconnected again at most every ten minutes per watcher.
constexpr std::chrono::seconds kLivenessIdlePause{600};

struct LivenessHooks {
    // The token file's tokens (readTokens: line breaks removed); throws when the file cannot be
    // read.
    std::function<std::vector<std::string>()> readTokens;
    // The rented-phones lookup of a token, with the reason of a Sai_Token; blocking, never throws.
    std::function<LookupResult(const std::string& token)> lookUp;
    // A copy of the token's registered endpoints.
    std::function<std::vector<std::string>(const std::string& token)> endpointsOf;
    // Tells adb to drop one endpoint; blocking. The watcher runs each call on a thread of its own.
    std::function<void(const std::string& endpoint)> disconnect;
    // Optional: the service refused `token` (for `reason`) and its `endpoints` are about to be
    // disconnected. Called on the watcher's thread, before the disconnects start.
    std::function<void(const std::string& token, const std::vector<std::string>& endpoints,
                       const std::string& reason)>
        disconnecting;
};

// The token liveness watcher; never returns. Goes through the token file again and again: a
// token that the service rejects (Sai_Token from an answer in JSON) while it has registered
// endpoints gets each endpoint disconnected (on threads of its own, not waited for) and the
// watcher goes straight on; after every other token it waits 18000 s. A lookup that got no reply,
// or a reply that is not JSON, says nothing about the token: nothing is disconnected, one
// diagnostic line says the service could not be asked, and the wait follows. A token file that
// cannot be read drops the pass and waits 18000 s.
[[noreturn]] void runLivenessWatcher(Clock& clock, const LivenessHooks& hooks);

}  // namespace kavori
