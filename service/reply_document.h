#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kavori {

// The deepest nesting of arrays and objects a service reply may have: PHP's json_encode writes no
// deeper by default. Texts, copies and comparisons of a JSON value recurse once per level, and
// the workers that handle replies run on small stacks (kWorkerStackSize).
constexpr int kMaxReplyNesting = 512;

// Parses a reply body from the rental service. Gives a discarded value (is_discarded()) when the
// body is not JSON, or when it nests arrays and objects more than kMaxReplyNesting deep; the
// parse itself never recurses, so any body is safe to give it. Pure; any thread.
nlohmann::json parseReplyDocument(const std::string& body);

}  // namespace kavori
