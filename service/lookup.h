#pragma once

#include <string>

#include "service/http_transport.h"
#include "service/lookup_result.h"

namespace kavori {

// What a rented-phones reply comes to:
//  - no reply (the request failed or was given up): Sai_Token with Failure::NoReply and the
//    transport's reason, and nothing is written;
//  - a body that is not JSON or nests deeper than kMaxReplyNesting (parseReplyDocument):
//    Sai_Token with Failure::NotJson; nothing is written but the one line with which
//    parseReplyDocument refuses a body nested too deep;
//  - otherwise the body text is first written as one diagnostic line, then
//      "data" an empty list                    -> No_re,
//      "data" any other value (null included)  -> the document,
//      not an object, or no member "data"      -> Sai_Token with Failure::Rejected.
// The reply status is not looked at. Never throws; any thread may call it.
LookupResult interpretRentedPhonesReply(const HttpReply& reply);

// Asks the service at `baseUrl` which phones are rented under `token` (used as given: the caller
// removes any "\n") and interprets the reply as above. Blocks until the exchange is over or the
// transport gives up. Never throws: every failure is Sai_Token. Any thread may call it.
LookupResult lookUpRentedPhones(HttpTransport& transport, const std::string& baseUrl,
                                const std::string& token);

}  // namespace kavori
