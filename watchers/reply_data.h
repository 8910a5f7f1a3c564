#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "service/http_transport.h"

namespace kavori {

// Element 0 of the "data" list of a service reply: nothing when no reply came back, the body is
// not a JSON object (parseReplyDocument: nested deeper than kMaxReplyNesting counts as not JSON),
// or "data" is missing, not a list, or empty.
std::optional<nlohmann::json> firstDataElement(const HttpReply& reply);

}  // namespace kavori
