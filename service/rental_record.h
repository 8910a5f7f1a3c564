#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/lookup_result.h"

namespace kavori {

// One rented phone, as a relay needs it, from a record of the service's reply, an array
//   [id, model, maker, line, "host:port", expiry, status, ...]
// e.g. [7, "01", "Samsung", "A52", "10.0.0.7:555", "2024-05-01", "ok"] gives the name
// "Samsung-A52-01" and the remote endpoint 10.0.0.7 port 555.
struct RentalRecord {
    std::string name;            // element 2 + "-" + element 3 + "-" + element 1
    std::string remoteHost;      // element 4's text before its only ":"
    int remotePort = 0;          // the text after it, read as a decimal integer (saturated to int)
    std::string remotePortText;  // that integer in decimal, without blanks or leading zeros
    std::string expiry;          // the text of element 5 (valueText)
    std::string status;          // the text of element 6 (valueText)

    // remoteHost + ":" + remotePortText.
    std::string remoteEndpoint() const { return remoteHost + ":" + remotePortText; }
};

// Reads a record, or nothing when it is not usable: not an array, an element of 1 to 6 missing,
// elements 1 to 3 not all JSON strings, the text of element 4 not split by ":" into exactly two
// parts, or the part after it not a decimal integer (blanks around it and a sign are allowed, as
// are leading zeros). The port's range is not checked here: a relay whose port lies outside 0 to
// 65535 fails at each connection instead. Pure; any thread.
std::optional<RentalRecord> parseRentalRecord(const nlohmann::json& record);

// The records of a rented-phones lookup, each read by parseRentalRecord (nothing where a record
// cannot be read, so that set-up can end at that record), in the reply's order. Nothing at all when
// `result` is not a reply document that is an object whose "data" member is a list. Pure; any
// thread.
std::optional<std::vector<std::optional<RentalRecord>>> rentalRecordsOf(const LookupResult& result);

}  // namespace kavori
