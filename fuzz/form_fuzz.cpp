// The form encoder on arbitrary bytes: only the allowed characters and well-formed upper-case
// escapes come out, and decoding gives the bytes back. The decoder alone takes any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service/form.h"

namespace {

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool upperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const std::string encoded = kavori::formEncode(value);
    std::size_t escapes = 0;
    for (std::size_t at = 0; at < encoded.size(); ++at) {
        if (encoded[at] == '%') {
            FUZZ_REQUIRE(at + 2 < encoded.size());
            FUZZ_REQUIRE(upperHex(encoded[at + 1]) && upperHex(encoded[at + 2]));
            // A byte that may stand as it is is never escaped.
            const int byte = std::stoi(encoded.substr(at + 1, 2), nullptr, 16);
            FUZZ_REQUIRE(!unreserved(static_cast<char>(byte)));
            at += 2;
            ++escapes;
        } else {
            FUZZ_REQUIRE(unreserved(encoded[at]));
        }
    }
    FUZZ_REQUIRE(encoded.size() == value.size() + 2 * escapes);
    FUZZ_REQUIRE(kavori::formDecode(encoded) == value);

    // Decoding never grows a text: every escape gives one byte for three.
    FUZZ_REQUIRE(kavori::formDecode(value).size() <= value.size());
    return 0;
}
