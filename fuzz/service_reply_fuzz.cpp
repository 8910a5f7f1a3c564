// A rented-phones reply body, as any server could send it, through the reply's interpretation
// and, for a document with a list of records, through the record check that relay set-up makes.
// Runs on libFuzzer's main thread: what keeps the tool's small worker stacks safe is checked as
// a property instead (no document nesting deeper than kMaxReplyNesting comes out).
//
// What the reply should come to is worked out apart from the code under test: nlohmann's own
// lexer finds the numbers that nlohmann::json cannot hold as written (it turns an integer beyond
// 64 bits into a double, and a number beyond a double's range into infinity); each is replaced by
// its sign, "0" and blanks in a copy of the body, the copy is checked to lex as the same tokens in
// the same places, and nlohmann's parser reads it with the nesting limit (the old callback-based
// reading). The tool must read the body itself as that copy, with those numbers' texts where the
// copy has the 0s.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "fuzz_check.h"
#include "json_nesting.h"
#include "service/lookup.h"
#include "service/number_text.h"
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

// The reading the tool must agree with.
struct Expected {
    enum class Kind { Document, NotJson, TooDeep } kind = Kind::NotJson;
    json document;                      // for Document, with 0 for each number kept as text
    std::set<std::string> keptNumbers;  // the texts of those numbers
};

using Lexer =
    nlohmann::detail::lexer<json, decltype(nlohmann::detail::input_adapter(
                                      std::declval<const char*>(), std::declval<const char*>()))>;
using Token = Lexer::token_type;

// A token as nlohmann's lexer reads it.
struct LexedToken {
    Token type = Token::uninitialized;
    std::size_t start = 0;    // for numbers: where the token starts (else its end)
    std::size_t end = 0;      // how many characters the lexer had read once it had the token
    bool outOfRange = false;  // a number nlohmann::json cannot hold as written
};

// The tokens of `text` up to the end or the first lexical error (that one included), which are
// the tokens the parser sees up to its own first error.
std::vector<LexedToken> lex(const std::string& text) {
    Lexer lexer(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()));
    std::vector<LexedToken> tokens;
    for (;;) {
        LexedToken token;
        token.type = lexer.scan();
        token.end = lexer.get_position().chars_read_total;
        token.start = token.end;
        if (token.type == Token::value_float || token.type == Token::value_integer ||
            token.type == Token::value_unsigned) {
            const std::string number = lexer.get_token_string();
            token.start = token.end - number.size();
            FUZZ_REQUIRE(text.compare(token.start, number.size(), number) == 0);
            // The lexer makes an integer beyond 64 bits a double, and a number beyond a double's
            // range infinite.
            token.outOfRange = token.type == Token::value_float &&
                               (number.find_first_of(".eE") == std::string::npos ||
                                !std::isfinite(lexer.get_number_float()));
        }
        tokens.push_back(token);
        if (token.type == Token::end_of_input || token.type == Token::parse_error) {
            return tokens;
        }
    }
}

Expected expectedReading(const std::string& body) {
    Expected expected;
    // A copy of the body with each out-of-range number made its sign, "0" and blanks.
    const std::vector<LexedToken> tokens = lex(body);
    std::string copy = body;
    for (const LexedToken& token : tokens) {
        if (token.outOfRange) {
            const std::string text = body.substr(token.start, token.end - token.start);
            const std::size_t sign = text[0] == '-' ? 1 : 0;
            copy.replace(token.start + sign, text.size() - sign,
                         "0" + std::string(text.size() - sign - 1, ' '));
            expected.keptNumbers.insert(text);
        }
    }
    // The copy reads as the same tokens in the same places, but for those numbers, which read as
    // a number in range of their sign and one digit; so its parse is the body's.
    const std::vector<LexedToken> copyTokens = lex(copy);
    FUZZ_REQUIRE(copyTokens.size() == tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const LexedToken& token = tokens[i];
        const LexedToken& standIn = copyTokens[i];
        FUZZ_REQUIRE(standIn.start == token.start && !standIn.outOfRange);
        if (token.outOfRange) {
            FUZZ_REQUIRE(standIn.type == Token::value_unsigned ||
                         standIn.type == Token::value_integer);
            FUZZ_REQUIRE(standIn.end == token.start + (body[token.start] == '-' ? 2 : 1));
        } else {
            FUZZ_REQUIRE(standIn.type == token.type && standIn.end == token.end);
        }
    }
    bool tooDeep = false;
    const json::parser_callback_t limitNesting = [&tooDeep](int depth, json::parse_event_t event,
                                                            json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kavori::kMaxReplyNesting) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    expected.document = json::parse(copy, limitNesting, /*allow_exceptions=*/false);
    expected.kind = tooDeep                            ? Expected::Kind::TooDeep
                    : expected.document.is_discarded() ? Expected::Kind::NotJson
                                                       : Expected::Kind::Document;
    return expected;
}

// `document` with every number kept as text made 0, as in the expected reading's copy; each
// such text must be one of `kept`.
json withKeptNumbersZero(json document, const std::set<std::string>& kept) {
    std::vector<json*> pending{&document};
    while (!pending.empty()) {
        json* current = pending.back();
        pending.pop_back();
        if (const auto text = kavori::numberText(*current)) {
            FUZZ_REQUIRE(kept.count(std::string(*text)) == 1);
            FUZZ_REQUIRE(kavori::valueText(*current) == *text);
            *current = 0u;
        } else if (current->is_structured()) {
            for (json& element : *current) {
                pending.push_back(&element);
            }
        }
    }
    return document;
}

void checkRecord(const json& record) {
    const auto parsed = kavori::parseRentalRecord(record);
    if (!parsed) {
        return;
    }
    FUZZ_REQUIRE(record.is_array() && record.size() >= 7);
    FUZZ_REQUIRE(parsed->name == record[2].get<std::string>() + "-" + record[3].get<std::string>() +
                                     "-" + record[1].get<std::string>());
    FUZZ_REQUIRE(parsed->expiry == kavori::valueText(record[5]));
    FUZZ_REQUIRE(parsed->status == kavori::valueText(record[6]));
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

    const Expected expected = expectedReading(body);
    // A reply nesting deeper than a worker's stack allows for is refused like one that is not
    // JSON, with one line that says so; nothing deeper may reach the relay group.
    if (expected.kind != Expected::Kind::Document) {
        FUZZ_REQUIRE(result.kind == LookupResult::Kind::Sai_Token);
        FUZZ_REQUIRE(result.failure == LookupResult::Failure::NotJson);
        if (expected.kind == Expected::Kind::TooDeep) {
            FUZZ_REQUIRE(writtenLines() ==
                         std::vector<std::string>{"Reply refused: nested deeper than 512 levels"});
        } else {
            FUZZ_REQUIRE(writtenLines().empty());
        }
        return 0;
    }
    const json& parsed = expected.document;
    FUZZ_REQUIRE(jsonNesting(parsed) <= kavori::kMaxReplyNesting);
    // A JSON body is written as it came, as one line.
    FUZZ_REQUIRE(writtenLines() == std::vector<std::string>{kavori::diagnosticLineText(body)});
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
    FUZZ_REQUIRE(result.isDocument());
    FUZZ_REQUIRE(withKeptNumbersZero(result.document, expected.keptNumbers) == parsed);
    const json& readRecords = result.document["data"];
    if (readRecords.is_array()) {
        for (const json& record : readRecords) {
            checkRecord(record);
        }
    }
    return 0;
}
