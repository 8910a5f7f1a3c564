/*
 * Reads decimal integers of any length from text and turns them into long long. Reading checks the
 * form and keeps the digits as a string, so no size is refused; the range matters only on
 * conversion, which relies on the digits being checked already.
 */
#include "service/decimal_integer.h"

#include <limits>

namespace kavori {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

long long DecimalInteger::saturated() const {
    constexpr long long kMax = std::numeric_limits<long long>::max();
    unsigned long long magnitude = 0;
    for (const char digit : digits) {
        // Stops before the next step could overflow. The limit is 922337203685477580, so a
        // 20-digit number ends here as kMax + 1, the mark for too large. "9223372036854775808"
        // passes the check and reaches the same value.
        if (magnitude > static_cast<unsigned long long>(kMax) / 10) {
            magnitude = static_cast<unsigned long long>(kMax) + 1;
            break;
        }
        magnitude = magnitude * 10 + static_cast<unsigned long long>(digit - '0');
    }
    if (negative) {
        return magnitude > static_cast<unsigned long long>(kMax)
                   ? std::numeric_limits<long long>::min()
                   : -static_cast<long long>(magnitude);
    }
    return magnitude > static_cast<unsigned long long>(kMax) ? kMax
                                                             : static_cast<long long>(magnitude);
}

std::optional<DecimalInteger> readDecimalInteger(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    DecimalInteger number;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        number.negative = text[begin] == '-';
        ++begin;
    }
    // Catches empty text, blanks alone and a lone sign.
    if (begin == end) {
        return std::nullopt;
    }
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        // Skips leading zeros: " -007 " gives a negative "7".
        if (!number.digits.empty() || text[i] != '0') {
            number.digits.push_back(text[i]);
        }
    }
    if (number.digits.empty()) {
        number.digits = "0";
        number.negative = false;
    }
    return number;
}

}  // namespace kavori
