#pragma once

#include <string>

namespace kavori {

// The token as a label or a line may show it, never with its first characters: 12 or more code
// points give "…" and the last 4; 3 to 11 give "…" and the last 2; 2 or fewer give "…" alone.
// Bytes that are not UTF-8 count as one code point each. Pure; any thread.
std::string maskToken(const std::string& token);

}  // namespace kavori
