/*
 * Picks the TCP devices out of a listing by line position and substrings, not by parsing columns.
 * The whole text is checked for non-ASCII bytes before it is split, so a bad byte anywhere gives
 * an exception and no partial listing.
 */
#include "adb/device_listing.h"

#include <cstddef>
#include <cstdio>

namespace kavori {
namespace {

void requireAscii(std::string_view output) {
    for (std::size_t i = 0; i < output.size(); ++i) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the comparison
        // below without this cast.
        const auto byte = static_cast<unsigned char>(output[i]);
        if (byte >= 0x80) {
            char text[96];
            std::snprintf(text, sizeof text, "adb devices: byte 0x%02x at offset %zu is not ASCII",
                          static_cast<unsigned>(byte), i);
            throw AdbListingError(text);
        }
    }
}

std::vector<std::string_view> splitAtLineFeeds(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // Added even when empty, so "a\n" gives two pieces; the caller's count from the end
            // relies on that.
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool namesTcpDevice(std::string_view piece) {
    return piece.find("device") != std::string_view::npos &&
           piece.find("offline") == std::string_view::npos &&
           piece.find('.') != std::string_view::npos;
}

}  // namespace

DeviceListing parseTcpDeviceListing(std::string_view output) {
    requireAscii(output);
    const std::vector<std::string_view> pieces = splitAtLineFeeds(output);
    DeviceListing listing;
    // The size is unsigned, so subtracting 3 from a smaller count would wrap to a huge loop bound.
    if (pieces.size() < 4) {
        return listing;
    }
    for (std::size_t i = 1; i <= pieces.size() - 3; ++i) {
        const std::string_view piece = pieces[i];
        listing.examined.emplace_back(piece);
        if (namesTcpDevice(piece)) {
            listing.devices.emplace_back(piece.substr(0, piece.find('\t')));
        }
    }
    return listing;
}

}  // namespace kavori
