/*
 * Turns the "data" list of a rented-phones lookup into records a relay can use. rentalRecordsOf
 * gets the list through replyData and hands each element to parseRentalRecord, which checks the
 * element's shape before it splits the endpoint text. An element that cannot be read keeps its
 * place as an empty optional, so positions still match the reply.
 */
#include "service/rental_record.h"

#include "service/service_replies.h"

#include <climits>

#include "service/decimal_integer.h"
#include "service/value_text.h"

namespace kavori {
namespace {

// The port text read as a decimal integer, e.g. " +0555 " gives 555 and the text "555". Values
// beyond int are saturated (they are outside every port anyway).
bool parseDecimal(const std::string& text, int& value, std::string& canonical) {
    const std::optional<DecimalInteger> number = readDecimalInteger(text);
    if (!number) {
        return false;
    }
    const long long whole = number->saturated();
    // Clamped before the cast, since a long long may not fit an int: 3000000000 becomes
    // 2147483647. The canonical text comes from the number itself, not from this clamped value.
    value = whole > INT_MAX ? INT_MAX : whole < INT_MIN ? INT_MIN : static_cast<int>(whole);
    canonical = number->text();
    return true;
}

}  // namespace

std::optional<RentalRecord> parseRentalRecord(const nlohmann::json& record) {
    // Must precede the indexing below, which reads up to element 6 and is unchecked on a const
    // array.
    if (!record.is_array() || record.size() < 7) {
        return std::nullopt;
    }
    if (!record[1].is_string() || !record[2].is_string() || !record[3].is_string()) {
        return std::nullopt;
    }
    RentalRecord parsed;
    parsed.name = record[2].get<std::string>() + "-" + record[3].get<std::string>() + "-" +
                  record[1].get<std::string>();
    parsed.expiry = valueText(record[5]);
    parsed.status = valueText(record[6]);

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

std::optional<std::vector<std::optional<RentalRecord>>> rentalRecordsOf(
    const LookupResult& result) {
    const nlohmann::json* data = result.isDocument() ? replyData(result.document) : nullptr;
    // An empty list passes and gives an empty vector, unlike a failed lookup.
    if (data == nullptr || !data->is_array()) {
        return std::nullopt;
    }
    std::vector<std::optional<RentalRecord>> records;
    records.reserve(data->size());
    for (const auto& record : *data) {
        records.push_back(parseRentalRecord(record));
    }
    return records;
}

}  // namespace kavori
