// The text of any JSON value: the input is parsed as the tool parses every reply
// (parseReplyDocument: at most kMaxReplyNesting deep, numbers that nlohmann::json cannot hold as
// written kept as their text; inputs that are not such JSON are skipped) and the value and every
// value inside it are given to valueText.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service/number_text.h"
#include "service/reply_document.h"
#include "service/value_text.h"

namespace {

using nlohmann::json;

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

// A number kept as its text: the text is the input's characters, and a number that nlohmann
// cannot hold as written (an integer it makes a double, or a number it refuses as overflowing).
void checkNumberText(std::string_view input, const std::string& kept, const std::string& text) {
    FUZZ_REQUIRE(text == kept);
    FUZZ_REQUIRE(!kept.empty() && input.find(kept) != std::string_view::npos);
    const bool integer = kept.find_first_of(".eE") == std::string::npos;
    try {
        const json own = json::parse(kept);
        FUZZ_REQUIRE(integer && own.is_number_float());
    } catch (const json::out_of_range& overflow) {
        FUZZ_REQUIRE(overflow.id == 406);
    } catch (const json::parse_error&) {
        FUZZ_REQUIRE(!"a kept number's text is a JSON number");
    }
    // The tool reads the text back as the same kept number.
    FUZZ_REQUIRE(kavori::numberText(kavori::parseReplyDocument(kept)) == kept);
}

void checkValue(std::string_view input, const json& value) {
    const std::string text = kavori::valueText(value);
    if (const auto kept = kavori::numberText(value)) {
        checkNumberText(input, std::string(*kept), text);
        return;
    }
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
            // A number beyond a double's range is kept as its text, never made infinite.
            FUZZ_REQUIRE(std::isfinite(value.get<double>()));
            checkDoubleText(value.get<double>(), text);
            break;
        default: {
            FUZZ_REQUIRE(text.find('\n') == std::string::npos);
            if (!kavori::holdsNumberText(value)) {
                // Compact JSON as nlohmann writes it, which reads back as the value.
                FUZZ_REQUIRE(text == value.dump(-1, ' ', false, json::error_handler_t::replace));
                const json back = json::parse(text, nullptr, /*allow_exceptions=*/false);
                FUZZ_REQUIRE(!back.is_discarded());
                FUZZ_REQUIRE(back == value);
            } else {
                // Compact JSON with each kept number as its text, which the tool reads back as
                // the value.
                FUZZ_REQUIRE(kavori::parseReplyDocument(text) == value);
            }
            break;
        }
    }
    if (value.is_structured()) {
        for (const json& element : value) {
            checkValue(input, element);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const json value = kavori::parseReplyDocument(input);
    if (!value.is_discarded()) {
        checkValue(input, value);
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
