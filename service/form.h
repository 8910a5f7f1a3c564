#pragma once

#include <string>
#include <string_view>

#include "base/form_decode.h"  // formDecode, the reverse of formEncode

namespace kavori {

// Encodes `value` for a form body (application/x-www-form-urlencoded): its bytes (UTF-8 text)
// with ASCII letters, ASCII digits and "-._~" kept and every other byte written as "%XX" with
// upper-case hex digits ("a&b+c" gives "a%26b%2Bc", a space gives "%20"). Pure.
std::string formEncode(std::string_view value);

}  // namespace kavori
