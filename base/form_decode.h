#pragma once

#include <string>
#include <string_view>

namespace kavori {

// The value of one hex digit, in either case; -1 for any other character.
int hexDigitValue(char c);

// Decodes one form value (application/x-www-form-urlencoded): "+" gives a space and "%XX" (hex
// digits in either case) gives that byte. A "%" not followed by two hex digits is kept as it
// stands. Pure. Shared by kavori's service client and the simulator's service.
std::string formDecode(std::string_view value);

}  // namespace kavori
