#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kavori {

// The whole-number value of a days-left value: an integer is itself, a floating number is cut
// toward zero (saturating at the int64 range), a number kept as its text (numberText: beyond 64
// bits or the range of a double) saturates the same way, true/false are 1/0, a string holding a
// decimal integer (optional "+", white space around it) is that integer (saturating); anything
// else has none.
std::optional<long long> wholeNumberValue(const nlohmann::json& value);

// The token as a label or a line may show it, never with its first characters: 12 or more code
// points give "…" and the last 4; 3 to 11 give "…" and the last 2; 2 or fewer give "…" alone.
// Bytes that are not UTF-8 count as one code point each.
std::string maskToken(const std::string& token);

// What a days-left value means for the expiry label.
struct ExpiryVerdict {
    enum class Kind {
        Expired,     // the value's text holds "-"
        EndingSoon,  // whole-number value of at most 2
        Nothing,     // more days left: the label stays as it is
        Unusable,    // no whole-number value: the line is skipped
    };
    Kind kind = Kind::Nothing;
    std::string message;  // the label text, for Expired and EndingSoon
};

// The verdict for `token` (line break already removed) whose days left are `daysLeft`.
ExpiryVerdict judgeDaysLeft(const std::string& token, const nlohmann::json& daysLeft);

}  // namespace kavori
