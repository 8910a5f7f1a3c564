#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kavori::sim {

// Splits a form body ("a=1&b=2") into decoded fields. A field without "=" has an empty value; when
// a name repeats, the last value wins, as a PHP service sees it.
std::map<std::string, std::string> parseFormFields(std::string_view body);

}  // namespace kavori::sim
