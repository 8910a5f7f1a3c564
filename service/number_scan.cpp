#include "service/number_scan.h"

#include <cstring>

#include "service/number_text.h"

namespace kavori {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Where the string whose opening quote is just before `at` ends: just past its closing quote, or
// the end of the text when it has none.
std::size_t pastString(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const void* found = std::memchr(text.data() + at, '"', text.size() - at);
        if (found == nullptr) {
            return text.size();
        }
        const std::size_t quote =
            static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        // The quote closes the string unless an odd run of backslashes stands before it.
        std::size_t backslashes = 0;
        while (quote - backslashes > at && text[quote - backslashes - 1] == '\\') {
            ++backslashes;
        }
        at = quote + 1;
        if (backslashes % 2 == 0) {
            return at;
        }
    }
    return at;
}

std::size_t pastDigits(std::string_view text, std::size_t at) {
    while (at < text.size() && isDigit(text[at])) {
        ++at;
    }
    return at;
}

// The end of the number token starting at `at` (a "-" or a digit), by the JSON grammar
//   "-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?
// with the longest match, as the reader's lexer takes it; 0 when the token is malformed.
std::size_t numberEnd(std::string_view text, std::size_t at) {
    if (text[at] == '-') {
        ++at;
    }
    if (at == text.size() || !isDigit(text[at])) {
        return 0;
    }
    at = text[at] == '0' ? at + 1 : pastDigits(text, at);
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (at == text.size() || !isDigit(text[at])) {
            return 0;
        }
        at = pastDigits(text, at);
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        if (at == text.size() || !isDigit(text[at])) {
            return 0;
        }
        at = pastDigits(text, at);
    }
    return at;
}

}  // namespace

std::vector<OutOfRangeNumber> findOutOfRangeNumbers(std::string_view text) {
    std::vector<OutOfRangeNumber> found;
    std::size_t ordinal = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            at = pastString(text, at + 1);
        } else if (c == '-' || isDigit(c)) {
            const std::size_t end = numberEnd(text, at);
            if (end == 0) {
                break;
            }
            if (isOutOfRangeNumber(text.substr(at, end - at))) {
                found.push_back({ordinal, at, end - at});
            }
            ++ordinal;
            at = end;
        } else {
            ++at;
        }
    }
    return found;
}

}  // namespace kavori
