#include "service/token_mask.h"

#include <vector>

namespace kavori {
namespace {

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

}  // namespace kavori
