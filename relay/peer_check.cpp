#include "relay/peer_check.h"

#include <cstdint>
#include <optional>

namespace kavori {
namespace {

// A dotted IPv4 text (four decimal parts of 0 to 255) as a number, first part highest.
std::optional<std::uint32_t> parseDotted(const std::string& text) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        unsigned part = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            part = part * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (i == start || part > 255) {
            return std::nullopt;
        }
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') {
                return std::nullopt;
            }
            ++i;
        }
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

bool isLocalPeer(const std::string& peerAddress, const std::string& localHost) {
    const auto peer = parseDotted(peerAddress);
    if (!peer) {
        return false;
    }
    if ((*peer >> 24) == 127) {
        return true;
    }
    const auto own = parseDotted(localHost);
    return own && *own == *peer;
}

std::string peerText(const std::string& address, int port) {
    return "('" + address + "', " + std::to_string(port) + ")";
}

}  // namespace kavori
