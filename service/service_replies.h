#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "service/http_transport.h"

namespace kavori {

// What the tool reads from the service's replies. Every reply of the service is an object whose
// "data" member holds its answer. Pure; any thread. None of them recurses over a value: what they
// give is moved out of the parsed document, never copied, so a reply nested as deep as the reader
// accepts (kMaxReplyNesting) is read on a worker's small stack (kWorkerStackSize) in any build.

// The "data" member of a parsed reply document; nullptr when the document is not an object or
// has no "data".
const nlohmann::json* replyData(const nlohmann::json& document);

// Element 0 of the "data" list of a reply: nothing when no reply came back, the body is not a
// JSON object (parseReplyDocument: nested deeper than kMaxReplyNesting counts as not JSON), or
// "data" is missing, not a list, or empty.
std::optional<nlohmann::json> firstDataElement(const HttpReply& reply);

// The days-left value of a days-left reply: element 1 of element 0 of "data", where element 2
// (the status) must exist too. Nothing when the reply lacks those.
std::optional<nlohmann::json> daysLeftValue(const HttpReply& reply);

// The announcement's text (valueText of member "content" of element 0 of "data"); nothing when
// the reply lacks it.
std::optional<std::string> announcementText(const HttpReply& reply);

}  // namespace kavori
