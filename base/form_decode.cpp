/*
 * Turns form-encoded text back into raw bytes in one left-to-right pass, with a hex digit lookup
 * that doubles as the test for a valid escape.
 */
#include "base/form_decode.h"

namespace kavori {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string formDecode(std::string_view value) {
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        if (c == '+') {
            decoded.push_back(' ');
            continue;
        }
        // Both digits must lie inside the value: "%41" gives 4 * 16 + 1 = 65, "A", while a
        // trailing "%4" fails the bound and is copied unchanged.
        if (c == '%' && at + 2 < value.size() && hexDigitValue(value[at + 1]) >= 0 &&
            hexDigitValue(value[at + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hexDigitValue(value[at + 1]) * 16 +
                                                hexDigitValue(value[at + 2])));
            at += 2;
            continue;
        }
        decoded.push_back(c);
    }
    return decoded;
}

}  // namespace kavori
