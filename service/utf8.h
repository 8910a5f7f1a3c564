#pragma once

#include <cstddef>
#include <string_view>

namespace kavori {

// The offset of the first byte of `bytes` that does not begin a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF are not well-formed), or npos when
// all of it is UTF-8. Pure; any thread.
std::size_t invalidUtf8Offset(std::string_view bytes);

}  // namespace kavori
