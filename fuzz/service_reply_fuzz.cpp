// A rented-phones reply body, as any server could send it, through the reply's interpretation
// and, for a document with a list of records, through the record check that relay set-up makes.
// Runs on libFuzzer's main thread: what keeps the tool's small worker stacks safe is checked as
// a property instead (no document nesting deeper than kMaxReplyNesting comes out).
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "fuzz_check.h"
#include "json_nesting.h"
#include "service/lookup.h"
#include "service/rental_record.h"
#include "service/reply_document.h"
#include "service/value_text.h"

namespace {

using kavori::LookupResult;
using nlohmann::json;

std::vector<std::string>& writtenLines() {
    static auto* lines = new std::vector<std::string>;  // touched by the fuzzing thread only
    return *lines;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The port text of an endpoint as the record check must give it back: blanks and a plus sign
// gone, leading zeros gone, "0" for zero (a minus sign stays, except on zero).
std::string canonicalPortText(const std::string& text) {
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
        negative = text[begin++] == '-';
    }
    while (begin + 1 < end && text[begin] == '0') {
        ++begin;
    }
    const std::string digits = text.substr(begin, end - begin);
    return digits == "0" ? digits : (negative ? "-" : "") + digits;
}

void checkRecord(const json& record) {
    const auto parsed = kavori::parseRentalRecord(record);
    if (!parsed) {
        return;
    }
    FUZZ_REQUIRE(record.is_array() && record.size() >= 7);
    FUZZ_REQUIRE(parsed->name == record[2].get<std::string>() + "-" + record[3].get<std::string>() +
                                     "-" + record[1].get<std::string>());
    FUZZ_REQUIRE(parsed->expiry == record[5]);
    FUZZ_REQUIRE(parsed->status == record[6]);
    const std::string endpoint = kavori::valueText(record[4]);
    FUZZ_REQUIRE(parsed->remoteHost.find(':') == std::string::npos);
    FUZZ_REQUIRE(endpoint.compare(0, parsed->remoteHost.size() + 1, parsed->remoteHost + ":") == 0);
    const std::string portText = endpoint.substr(parsed->remoteHost.size() + 1);
    FUZZ_REQUIRE(parsed->remotePortText == canonicalPortText(portText));
    // The value agrees with the text, saturated to int.
    const std::string& text = parsed->remotePortText;
    const bool negative = text[0] == '-';
    const std::string digits = text.substr(negative ? 1 : 0);
    FUZZ_REQUIRE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos);
    long long expected = negative ? INT_MIN : INT_MAX;
    if (digits.size() <= 18) {
        const long long value = negative ? -std::stoll(digits) : std::stoll(digits);
        expected = std::clamp<long long>(value, INT_MIN, INT_MAX);
    }
    FUZZ_REQUIRE(parsed->remotePort == expected);
    FUZZ_REQUIRE(parsed->remoteEndpoint() == parsed->remoteHost + ":" + text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavori::setDiagnosticTap([](const std::string& line) { writtenLines().push_back(line); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    writtenLines().clear();
    const LookupResult result = kavori::interpretRentedPhonesReply({true, 200, body, {}});

    // A reply nesting deeper than a worker's stack allows for is refused like one that is not
    // JSON; nothing deeper may reach the relay group.
    const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || jsonNesting(parsed) > kavori::kMaxReplyNesting) {
        FUZZ_REQUIRE(result.kind == LookupResult::Kind::Sai_Token);
        FUZZ_REQUIRE(writtenLines().empty());
        return 0;
    }
    // A JSON body is written as it came, as one line.
    FUZZ_REQUIRE(writtenLines() == std::vector<std::string>{body});
    const bool hasData = parsed.is_object() && parsed.contains("data");
    if (!hasData) {
        FUZZ_REQUIRE(result.kind == LookupResult::Kind::Sai_Token);
        return 0;
    }
    const json& records = parsed["data"];
    if (records.is_array() && records.empty()) {
        FUZZ_REQUIRE(result.kind == LookupResult::Kind::No_re);
        return 0;
    }
    FUZZ_REQUIRE(result.isDocument() && result.document == parsed);
    if (records.is_array()) {
        for (const json& record : records) {
            checkRecord(record);
        }
    }
    return 0;
}
