#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kavori {

// The deepest nesting of arrays and objects a service reply may have: PHP's json_encode writes no
// deeper by default. Texts, copies and comparisons of a JSON value recurse once per level, and
// the workers that handle replies run on small stacks (kWorkerStackSize).
constexpr int kMaxReplyNesting = 512;

// Parses a reply body from the rental service as nlohmann::json reads JSON, with two differences:
//  - a number that no nlohmann::json number holds as written (beyond the range of a double, or an
//    integer beyond 64 bits; see number_text.h) is kept as its text (numberText), where nlohmann
//    would refuse the whole body ("1e400") or turn the integer into a double;
//  - arrays and objects may nest at most kMaxReplyNesting deep. A body that opens one more level
//    is refused there, and the one diagnostic line "Reply refused: nested deeper than 512 levels"
//    is written.
// Gives a discarded value (is_discarded()) when the body is not JSON or is refused for its
// nesting. Never recurses, and takes time and memory linear in the body's size: one scan for such
// numbers, then nlohmann's parser with a document builder of its own (the body is not copied).
// Any thread; throws only what allocation throws.
nlohmann::json parseReplyDocument(const std::string& body);

}  // namespace kavori
