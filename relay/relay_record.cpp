#include "relay_record.h"

#include <climits>

#include "value_text.h"

namespace kavori {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal integer with optional blanks around it and an optional sign, e.g. " +0555 " gives
// 555 and the text "555". Values beyond int are saturated (they are outside every port anyway).
bool parseDecimal(const std::string& text, int& value, std::string& canonical) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        negative = text[begin] == '-';
        ++begin;
    }
    if (begin == end) {
        return false;
    }
    std::string digits;
    long long magnitude = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        if (digits.empty() && c == '0') {
            continue;
        }
        digits.push_back(c);
        magnitude = magnitude > INT_MAX ? magnitude : magnitude * 10 + (c - '0');
    }
    if (digits.empty()) {
        value = 0;
        canonical = "0";
        return true;
    }
    if (magnitude > INT_MAX) {
        value = negative ? INT_MIN : INT_MAX;
    } else {
        value = static_cast<int>(negative ? -magnitude : magnitude);
    }
    canonical = (negative ? "-" : "") + digits;
    return true;
}

}  // namespace

std::optional<RelayRecord> parseRelayRecord(const nlohmann::json& record) {
    if (!record.is_array() || record.size() < 7) {
        return std::nullopt;
    }
    if (!record[1].is_string() || !record[2].is_string() || !record[3].is_string()) {
        return std::nullopt;
    }
    RelayRecord parsed;
    parsed.name = record[2].get<std::string>() + "-" + record[3].get<std::string>() + "-" +
                  record[1].get<std::string>();
    parsed.expiry = record[5];
    parsed.status = record[6];

    const std::string endpoint = valueText(record[4]);
    const std::size_t colon = endpoint.find(':');
    if (colon == std::string::npos || endpoint.find(':', colon + 1) != std::string::npos) {
        return std::nullopt;
    }
    parsed.remoteHost = endpoint.substr(0, colon);
    if (!parseDecimal(endpoint.substr(colon + 1), parsed.remotePort, parsed.remotePortText)) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace kavori
