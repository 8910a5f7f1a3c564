#include "base/control_escape.h"

namespace kavori {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isC0OrDel(unsigned char byte) {
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

// Whether a C1 control's UTF-8 pair (C2 80 to C2 9F) starts at `at`.
bool isC1At(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xc2 &&
           (static_cast<unsigned char>(text[at + 1]) & 0xe0) == 0x80;
}

}  // namespace

bool holdsControls(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (isC0OrDel(static_cast<unsigned char>(text[at])) || isC1At(text, at)) {
            return true;
        }
    }
    return false;
}

std::string escapeControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (isC0OrDel(byte)) {
            escaped += "\\x";
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xf];
        } else if (isC1At(text, at)) {
            const auto code = static_cast<unsigned char>(text[at + 1]);
            escaped += "\\u00";
            escaped += kHex[code >> 4];
            escaped += kHex[code & 0xf];
            ++at;
        } else {
            escaped += text[at];
        }
    }
    return escaped;
}

}  // namespace kavori
