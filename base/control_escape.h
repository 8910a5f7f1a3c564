#pragma once

#include <string>
#include <string_view>

namespace kavori {

// Text from outside made harmless for a console: every C0 control but tab, and DEL, becomes
// "\xHH" (lowercase hex), and every code point U+0080-U+009F (the UTF-8 pairs C2 80 to C2 9F)
// becomes "\u00HH". Everything else stays byte for byte, UTF-8 of any script and bytes that are
// not UTF-8 alike, backslashes included:
//
//   "a\x1b]0;x\x07b"   -> "a\\x1b]0;x\\x07b"
//   "Lỗi\r\n"          -> "Lỗi\\x0d\\x0a"
//   "\xc2\x9b" "31m"   -> "\\u009b31m"
//
// Pure; any thread.
std::string escapeControls(std::string_view text);

// Whether `text` holds anything that escapeControls rewrites. Pure.
bool holdsControls(std::string_view text);

}  // namespace kavori
