// The text of any JSON value: the input is parsed as the tool parses every reply (nlohmann,
// without exceptions, at most kMaxReplyNesting deep; inputs that are not such JSON are skipped)
// and the value and every value inside it are given to valueText.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "service/reply_document.h"
#include "service/value_text.h"

namespace {

using nlohmann::json;

bool holdsNonFinite(const json& value) {
    if (value.is_number_float()) {
        return !std::isfinite(value.get<double>());
    }
    if (value.is_structured()) {
        for (const json& element : value) {
            if (holdsNonFinite(element)) {
                return true;
            }
        }
    }
    return false;
}

void checkDoubleText(double value, const std::string& text) {
    if (!std::isfinite(value)) {
        FUZZ_REQUIRE(text == "Infinity" || text == "-Infinity");
        return;
    }
    // The text reads back as the same double (the sign of zero included) ...
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    FUZZ_REQUIRE(end == text.c_str() + text.size());
    FUZZ_REQUIRE(back == value && std::signbit(back) == std::signbit(value));
    // ... always shows it is not an integer, and takes the plain form only in [1e-4, 1e16).
    const bool exponent = text.find('e') != std::string::npos;
    FUZZ_REQUIRE(exponent || text.find('.') != std::string::npos);
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
    FUZZ_REQUIRE(exponent != plain);
    if (plain) {
        FUZZ_REQUIRE(text.back() != '.' && text.find('.') + 1 < text.size());
    }
}

void checkValue(const json& value) {
    const std::string text = kavori::valueText(value);
    switch (value.type()) {
        case json::value_t::string:
            FUZZ_REQUIRE(text == value.get_ref<const std::string&>());
            break;
        case json::value_t::number_integer:
            FUZZ_REQUIRE(text == std::to_string(value.get<std::int64_t>()));
            break;
        case json::value_t::number_unsigned:
            FUZZ_REQUIRE(text == std::to_string(value.get<std::uint64_t>()));
            break;
        case json::value_t::number_float:
            checkDoubleText(value.get<double>(), text);
            break;
        default: {
            // Compact JSON that reads back as the value (a number too large for a double reads
            // as infinity, which JSON writes as null).
            const json back = json::parse(text, nullptr, /*allow_exceptions=*/false);
            FUZZ_REQUIRE(!back.is_discarded());
            FUZZ_REQUIRE(holdsNonFinite(value) || back == value);
            FUZZ_REQUIRE(text.find('\n') == std::string::npos);
            break;
        }
    }
    if (value.is_structured()) {
        for (const json& element : value) {
            checkValue(element);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json value =
        kavori::parseReplyDocument(std::string(reinterpret_cast<const char*>(data), size));
    if (!value.is_discarded()) {
        checkValue(value);
    }
    // Any double, not only those a JSON text can spell (subnormals, every bit pattern).
    if (size >= sizeof(double)) {
        double raw = 0;
        __builtin_memcpy(&raw, data, sizeof raw);
        if (!std::isnan(raw)) {
            checkDoubleText(raw, kavori::doubleText(raw));
        }
    }
    return 0;
}
