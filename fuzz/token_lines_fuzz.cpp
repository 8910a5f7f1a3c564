// The token file's line reader on arbitrary bytes: it either refuses text that is not UTF-8 or
// gives lines that put the text back together, line ends made "\n" and a leading byte-order mark
// removed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "service/token_file.h"

namespace {

// Whether `bytes` is UTF-8, decoded code point by code point: a sequence's length comes from
// its lead byte, and the code point it gives must need that length and be a scalar value.
bool isUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (bytes.size() - at < length) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(bytes[at + i]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string withLineFeeds(std::string_view bytes) {
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] == '\r') {
            text.push_back('\n');
            if (at + 1 < bytes.size() && bytes[at + 1] == '\n') {
                ++at;
            }
        } else {
            text.push_back(bytes[at]);
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    try {
        lines = kavori::splitTokenLines(bytes);
    } catch (const kavori::TokenFileError&) {
        FUZZ_REQUIRE(!isUtf8(bytes));
        return 0;
    }
    FUZZ_REQUIRE(isUtf8(bytes));
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        FUZZ_REQUIRE(!line.empty());
        FUZZ_REQUIRE(line.find('\r') == std::string::npos);
        const std::size_t feed = line.find('\n');
        // Only the last line may lack its "\n"; no line holds one anywhere else.
        FUZZ_REQUIRE(feed == line.size() - 1 ||
                     (feed == std::string::npos && i + 1 == lines.size()));
        joined += line;
    }
    std::string_view text = bytes;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    FUZZ_REQUIRE(joined == withLineFeeds(text));
    return 0;
}
