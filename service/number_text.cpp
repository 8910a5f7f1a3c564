#include "service/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "service/decimal_integer.h"

namespace kavori {
namespace {

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

// The largest decimal exponent a finite double's leading digit can have (1.79...e308).
constexpr long long kLargestDoubleDecade = 308;

// Whether the JSON number `token`, which has a fraction or an exponent, rounds to infinity as a
// double. Its leading digit's decimal place settles that for every number but those
// whose leading digit stands at 10^308; only those are converted.
bool roundsToInfinity(std::string_view token) {
    const std::size_t exponentAt = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, exponentAt);
    std::size_t at = mantissa[0] == '-' ? 1 : 0;
    const std::size_t point = mantissa.find('.');
    const std::size_t integerEnd = point == std::string_view::npos ? mantissa.size() : point;

    long long decade = 0;
    for (;; ++at) {
        if (at == mantissa.size()) {
            return false;  // every digit is zero
        }
        if (mantissa[at] != '0' && mantissa[at] != '.') {
            decade = static_cast<long long>(integerEnd) - static_cast<long long>(at) -
                     (at < integerEnd ? 1 : 0);
            break;
        }
    }

    if (exponentAt != std::string_view::npos) {
        std::size_t digit = exponentAt + 1;
        const bool negative = token[digit] == '-';
        if (token[digit] == '-' || token[digit] == '+') {
            ++digit;
        }
        // Far past the length of any mantissa the exponent decides alone: saturate there, so that
        // no sum overflows.
        constexpr long long kFar = 1'000'000'000'000LL;
        long long exponent = 0;
        for (; digit < token.size() && exponent < kFar; ++digit) {
            exponent = exponent * 10 + (token[digit] - '0');
        }
        decade += negative ? -exponent : exponent;
    }
    if (decade != kLargestDoubleDecade) {
        return decade > kLargestDoubleDecade;
    }
    double value = 0;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    return result.ec == std::errc::result_out_of_range;
}

}  // namespace

nlohmann::json numberTextValue(std::string_view text) {
    return nlohmann::json::binary(
        nlohmann::json::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype);
}

std::optional<std::string_view> numberText(const nlohmann::json& value) {
    if (!value.is_binary()) {
        return std::nullopt;
    }
    const nlohmann::json::binary_t& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) {
        return std::nullopt;
    }
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool holdsNumberText(const nlohmann::json& value) {
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* current = pending.back();
        pending.pop_back();
        if (numberText(*current)) {
            return true;
        }
        if (current->is_structured()) {
            for (const nlohmann::json& element : *current) {
                pending.push_back(&element);
            }
        }
    }
    return false;
}

bool isOutOfRangeNumber(std::string_view token) {
    const bool negative = !token.empty() && token[0] == '-';
    const std::string_view digits = token.substr(negative ? 1 : 0);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return roundsToInfinity(token);
    }
    // An integer: the reader holds it in 64 bits, signed when negative, or not as written.
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

std::optional<long long> wholeNumberValue(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return value.get<long long>();
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = value.get<unsigned long long>();
            return u > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(u);
        }
        case nlohmann::json::value_t::number_float: {
            const double d = std::trunc(value.get<double>());
            if (std::isnan(d)) {
                return std::nullopt;
            }
            if (d >= 9.2e18) {
                return kMax;
            }
            if (d <= -9.2e18) {
                return kMin;
            }
            return static_cast<long long>(d);
        }
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case nlohmann::json::value_t::binary: {
            // A number kept as its text lies beyond 64 bits or the range of a double.
            const std::optional<std::string_view> text = numberText(value);
            if (!text) {
                return std::nullopt;
            }
            return !text->empty() && text->front() == '-' ? kMin : kMax;
        }
        case nlohmann::json::value_t::string: {
            const std::optional<DecimalInteger> number =
                readDecimalInteger(value.get_ref<const std::string&>());
            return number ? std::optional<long long>(number->saturated()) : std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace kavori
