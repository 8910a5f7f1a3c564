#pragma once

#include <functional>
#include <string>

#include "cli/event_lines.h"
#include "service/http_transport.h"
#include "service/lookup_result.h"

namespace kavori::cli {

// A token line's outcome as the "token" event names it: "phones", "none", "refused" (the service
// answered and did not accept the token) or "unanswered".
const char* lookupOutcome(LookupResult::Kind kind, bool serviceAnswered);

// kavori-cli phones: looks every token of `tokenFile` up at the service at `baseUrl`, as a press
// does (a blank line between tokens is looked up as an empty token), and then asks the days left
// of each token that has phones. It opens nothing else: no listener, no connection to a phone, no
// adb run. Emits, per token line in order, one "rented" event per phone and then one "token" event
// with the lookup's outcome. Returns the exit status: kExitTokenFile when the file cannot be read
// or has no non-empty line (a line on standard error says why), kExitServiceUnasked when no
// lookup reached the service, kExitAllRefused when the service refused every token it was asked
// about and accepted none, else kExitClean.
int runPhonesCommand(HttpTransport& http, const std::string& baseUrl, const std::string& tokenFile,
                     const std::function<void(const CliEvent&)>& report);

}  // namespace kavori::cli
