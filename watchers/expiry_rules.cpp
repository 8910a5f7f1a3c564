#include "watchers/expiry_rules.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "service/decimal_integer.h"
#include "service/number_text.h"
#include "service/value_text.h"

namespace kavori {
namespace {

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

// Splits UTF-8 text into code points; a byte that does not start a valid sequence stands alone.
std::vector<std::string> codePoints(const std::string& text) {
    std::vector<std::string> points;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xe  ? 3
                        : (lead >> 3) == 0x1e ? 4
                                              : 1;
        if (i + length > text.size()) {
            length = 1;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
                length = 1;
                break;
            }
        }
        points.push_back(text.substr(i, length));
        i += length;
    }
    return points;
}

std::string join(const std::vector<std::string>& points, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i) {
        text += points[i];
    }
    return text;
}

}  // namespace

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

std::string maskToken(const std::string& token) {
    static const std::string kEllipsis = "…";
    const std::vector<std::string> points = codePoints(token);
    const size_t n = points.size();
    if (n >= 12) {
        return kEllipsis + join(points, n - 4, n);
    }
    // Two or fewer: their last two would be the whole token.
    if (n >= 3) {
        return kEllipsis + join(points, n - 2, n);
    }
    return kEllipsis;
}

ExpiryVerdict judgeDaysLeft(const std::string& token, const nlohmann::json& daysLeft) {
    const std::string text = valueText(daysLeft);
    if (text.find('-') != std::string::npos) {
        return {ExpiryVerdict::Kind::Expired,
                "[" + maskToken(token) + ":ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"};
    }
    const std::optional<long long> whole = wholeNumberValue(daysLeft);
    if (!whole) {
        return {ExpiryVerdict::Kind::Unusable, {}};
    }
    if (*whole <= 2) {
        return {ExpiryVerdict::Kind::EndingSoon,
                "[" + maskToken(token) + ":SẮP HẾT HẠN, CÒN " + text + " NGÀY]"};
    }
    return {ExpiryVerdict::Kind::Nothing, {}};
}

}  // namespace kavori
