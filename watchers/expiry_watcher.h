#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "nlohmann/json.hpp"
#include "service/http_transport.h"

namespace kavori {

constexpr std::chrono::seconds kExpiryPassInterval{1000};

// The days-left value of a days-left reply: element 1 of element 0 of "data", where element 2
// (the status) must exist too. Nothing when the reply is missing, not JSON (parseReplyDocument:
// nested deeper than kMaxReplyNesting counts as not JSON), or lacks those.
std::optional<nlohmann::json> daysLeftValue(const HttpReply& reply);

// The expiry watcher. Each pass reads the token file afresh and asks the days left of every line
// (its line breaks removed), handing a warning to `setLabel` for a token that has expired or has
// two days or fewer; a line whose request or reply fails is skipped; then it waits 1000 s. Returns
// when the token file cannot be read (and is not started again). `setLabel` is called on this
// thread. Blocks in the transport and in `clock`.
void runExpiryWatcher(HttpTransport& http, const std::string& baseUrl, const std::string& tokenFile,
                      Clock& clock, const std::function<void(const std::string&)>& setLabel);

}  // namespace kavori
