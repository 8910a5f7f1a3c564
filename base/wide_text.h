#pragma once

// Windows only: UTF-8 to and from the UTF-16 of Windows' wide API. Pure; any thread.
#include <string>
#include <string_view>

namespace kavori {

std::wstring wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);

}  // namespace kavori
