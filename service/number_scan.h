#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kavori {

// A number token of a JSON text that nlohmann::json cannot hold as written (isOutOfRangeNumber).
struct OutOfRangeNumber {
    std::size_t ordinal = 0;  // its place among all number tokens of the text, from 0
    std::size_t offset = 0;   // where its characters start in the text
    std::size_t length = 0;   // how many there are
};

// The out-of-range number tokens of `text`, in the order they appear. Reads the text as the JSON
// reader's lexer does, in one pass and without recursing: a number token starts at a "-" or digit
// outside a string and is as long as the JSON grammar lets it be; a string runs from a quote to
// the next quote not escaped by a backslash. At the first malformed number ("-", "1.", "1e+",
// "-x") the scan stops, since the reader refuses the text there; tokens after it are not given.
// What the text holds otherwise is not checked. Pure; any thread.
std::vector<OutOfRangeNumber> findOutOfRangeNumbers(std::string_view text);

}  // namespace kavori
