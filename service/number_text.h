#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kavori {

// A JSON number that no number of nlohmann::json holds as written: one beyond the range of a
// double ("1e400", "-1E+999"; the reader refuses the whole text for it) or an integer beyond 64
// bits ("18446744073709551616", "-9223372036854775809"; the reader would turn it into a double).
// parseReplyDocument keeps such a number as its text, in a binary value of this subtype. No JSON
// text gives a binary value otherwise, so the value is neither a number nor a string to code that
// reads a document: a field that must be a string refuses it, and valueText gives its characters.
constexpr std::uint64_t kNumberTextSubtype = 0x6b6e74;  // "knt"

// A value keeping `text` (the number's characters as the reply wrote them).
nlohmann::json numberTextValue(std::string_view text);

// The kept text when `value` is such a value (it lives as long as `value` does), else nothing.
std::optional<std::string_view> numberText(const nlohmann::json& value);

// Whether `value` is such a value or holds one at any depth. Does not recurse.
bool holdsNumberText(const nlohmann::json& value);

// Whether the well-formed JSON number `token` (as the grammar spells one: "-"? int frac? exp?) is
// one that nlohmann::json cannot hold as written: an integer (no fraction, no exponent) beyond
// int64 when negative or beyond uint64 otherwise, or any other number whose magnitude rounds to
// infinity as a double. Numbers that merely lose precision or become zero are not. Pure.
bool isOutOfRangeNumber(std::string_view token);

// The whole-number value of a days-left value: an integer is itself, a floating number is cut
// toward zero (saturating at the int64 range), a number kept as its text (numberText: beyond 64
// bits or the range of a double) saturates the same way, true/false are 1/0, a string holding a
// decimal integer (optional "+", white space around it) is that integer (saturating); anything
// else has none. Pure; any thread.
std::optional<long long> wholeNumberValue(const nlohmann::json& value);

}  // namespace kavori
