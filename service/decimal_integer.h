#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavori {

// A decimal integer as the service may write one in a text: optional white space around it, an
// optional "+" or "-", then ASCII digits only.
struct DecimalInteger {
    bool negative = false;  // false for zero, whatever sign it was written with
    std::string digits;     // without leading zeros; "0" for zero

    // The value, saturated to the range of long long.
    long long saturated() const;
    // The integer written back: "-" when negative, then the digits.
    std::string text() const { return (negative ? "-" : "") + digits; }
};

// Reads `text` as a DecimalInteger; nothing when it is anything else (empty, a lone sign, a point,
// inner blanks, other characters). Pure.
std::optional<DecimalInteger> readDecimalInteger(std::string_view text);

}  // namespace kavori
