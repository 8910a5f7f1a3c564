#include "service/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "service/number_text.h"

namespace kavori {
namespace {

// The compact JSON text of a value that is not an array or object, as nlohmann writes it.
std::string compactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The compact JSON text of an array or object, each kept number text written as its text;
// everything else exactly as nlohmann writes it. Walks the value without recursing (nlohmann's
// writer recurses once per level).
std::string structuredJson(const nlohmann::json& value) {
    using nlohmann::json;
    std::string text;
    // Each open array or object, and where its walk stands.
    std::vector<std::pair<const json*, json::const_iterator>> open;
    const json* next = &value;
    for (;;) {
        if (next != nullptr) {
            if (const auto number = numberText(*next)) {
                text += *number;
            } else if (next->is_structured()) {
                text += next->is_array() ? '[' : '{';
                open.emplace_back(next, next->cbegin());
            } else {
                text += compactJson(*next);
            }
        }
        if (open.empty()) {
            return text;
        }
        auto& [container, at] = open.back();
        if (at == container->cend()) {
            text += container->is_array() ? ']' : '}';
            open.pop_back();
            next = nullptr;
            continue;
        }
        if (at != container->cbegin()) {
            text += ',';
        }
        if (container->is_object()) {
            text += compactJson(json(at.key())) + ":";
        }
        next = &*at;
        ++at;
    }
}

}  // namespace

std::string doubleText(double value) {
    if (!std::isfinite(value)) {
        return value != value ? "NaN" : (value < 0 ? "-Infinity" : "Infinity");
    }
    char buffer[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, end);  // e.g. "-1.25e+02", "5e-324"
    // Zero is settled here, as the magnitude test below would leave it in exponent notation.
    if (value == 0.0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    const double magnitude = std::fabs(value);
    if (magnitude < 1e-4 || magnitude >= 1e16) {
        return scientific;
    }
    const bool negative = scientific[0] == '-';
    const auto ePos = scientific.find('e');
    const int exponent = std::atoi(scientific.c_str() + ePos + 1);
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < ePos; ++i) {
        if (scientific[i] != '.') {
            digits.push_back(scientific[i]);
        }
    }
    std::string text = negative ? "-" : "";
    if (exponent >= 0) {
        // 1250 is "1.25e+03": digits "125", 4 integer digits, so one zero is added: "1250.0". 12.5
        // is "1.25e+01": the point goes after 2 digits.
        const size_t integerDigits = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= integerDigits) {
            text += digits + std::string(integerDigits - digits.size(), '0') + ".0";
        } else {
            text += digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
        }
    } else {
        // 0.00125 is "1.25e-03": two zeros follow the point, then "125".
        text += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return text;
}

std::string valueText(const nlohmann::json& value) {
    if (const auto text = numberText(value)) {
        return std::string(*text);
    }
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return value.get_ref<const std::string&>();
        case nlohmann::json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return doubleText(value.get<double>());
        default:
            // Written without recursing, whatever the value's depth.
            return value.is_structured() ? structuredJson(value) : compactJson(value);
    }
}

}  // namespace kavori
