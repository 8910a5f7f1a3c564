#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diagnostic_capture.h"
#include "service/number_scan.h"
#include "service/number_text.h"
#include "service/reply_document.h"
#include "service/value_text.h"

namespace kavori {
namespace {

using nlohmann::json;

enum class Outcome {
    Read,     // a document, and no line
    NotJson,  // discarded, and no line
    TooDeep,  // discarded, and the one line that names the limit
};

struct ParseCase {
    const char* name;
    std::string body;
    Outcome outcome;
    std::string text;  // for Read: valueText of the document
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

std::string arrays(int levels, const std::string& inside = "") {
    return std::string(levels, '[') + inside + std::string(levels, ']');
}

// {"a":{"a":...1...}}, `levels` objects deep.
std::string objects(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) {
        text += R"({"a":)";
    }
    return text + "1" + std::string(levels, '}');
}

class ParseReplyTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseReplyTable, ReadsNumbersAsWrittenAndRefusesWhatNestsTooDeep) {
    const ParseCase& c = GetParam();
    testing::DiagnosticCapture capture;
    const json document = parseReplyDocument(c.body);
    switch (c.outcome) {
        case Outcome::Read:
            ASSERT_FALSE(document.is_discarded());
            EXPECT_EQ(valueText(document), c.text);
            EXPECT_TRUE(capture.lines().empty());
            break;
        case Outcome::NotJson:
            EXPECT_TRUE(document.is_discarded());
            EXPECT_TRUE(capture.lines().empty());
            break;
        case Outcome::TooDeep:
            EXPECT_TRUE(document.is_discarded());
            EXPECT_EQ(capture.lines(),
                      std::vector<std::string>{"Reply refused: nested deeper than 512 levels"});
            break;
    }
    // Where nlohmann reads the body itself and no number is kept as its text, the document is the
    // one it reads.
    const json own = json::parse(c.body, nullptr, /*allow_exceptions=*/false);
    if (!document.is_discarded() && !holdsNumberText(document) && !own.is_discarded()) {
        EXPECT_EQ(document, own);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseReplyTable,
    ::testing::Values(
        // Beyond the range of a double: the characters as the reply wrote them.
        ParseCase{"1e400", "1e400", Outcome::Read, "1e400"},
        ParseCase{"-1E+999", "-1E+999", Outcome::Read, "-1E+999"},
        ParseCase{"exponent with leading zeros", "1e0400", Outcome::Read, "1e0400"},
        ParseCase{"just past the largest double", "1.7976931348623159e308", Outcome::Read,
                  "1.7976931348623159e308"},
        ParseCase{"fraction times a large power", "0.01e311", Outcome::Read, "0.01e311"},
        ParseCase{"310 integer digits with a fraction", "1" + std::string(309, '0') + ".5",
                  Outcome::Read, "1" + std::string(309, '0') + ".5"},
        // Integers beyond 64 bits: their decimal digits, not a double's text.
        ParseCase{"2^64", "18446744073709551616", Outcome::Read, "18446744073709551616"},
        ParseCase{"-2^63 - 1", "-9223372036854775809", Outcome::Read, "-9223372036854775809"},
        ParseCase{"30 digits", "123456789012345678901234567890", Outcome::Read,
                  "123456789012345678901234567890"},
        ParseCase{"400 digits", "-" + std::string(400, '9'), Outcome::Read,
                  "-" + std::string(400, '9')},
        // Inside arrays and objects, beside strings that look the same and escaped quotes.
        ParseCase{"in a structure",
                  R"([1e400, 2.5, "1e400", {"k": -1e999, "n": 18446744073709551615}])",
                  Outcome::Read, R"([1e400,2.5,"1e400",{"k":-1e999,"n":18446744073709551615}])"},
        ParseCase{"after escaped quotes", R"(["\"1e400", "\\", 1e400, "\\\"", -1e400])",
                  Outcome::Read, R"(["\"1e400","\\",1e400,"\\\"",-1e400])"},
        ParseCase{"as a member twice, the last one kept", R"({"a": 1e400, "a": 1})", Outcome::Read,
                  R"({"a":1})"},
        // Numbers nlohmann holds keep their texts: the 64-bit extremes, the largest double, a
        // number too small for a double (zero), zero with any exponent.
        ParseCase{"uint64 max", "18446744073709551615", Outcome::Read, "18446744073709551615"},
        ParseCase{"int64 min", "-9223372036854775808", Outcome::Read, "-9223372036854775808"},
        ParseCase{"rounds to the largest double", "1.7976931348623158e308", Outcome::Read,
                  "1.7976931348623157e+308"},
        ParseCase{"1E308", "1E308", Outcome::Read, "1e+308"},
        ParseCase{"1e-400", "1e-400", Outcome::Read, "0.0"},
        ParseCase{"zero with a huge exponent", "[0e999999, -0.0e400]", Outcome::Read, "[0.0,-0.0]"},
        ParseCase{"minus zero", "-0", Outcome::Read, "0"},
        ParseCase{"a record", R"(["01","Samsung",5555,2.5,null,true])", Outcome::Read,
                  R"(["01","Samsung",5555,2.5,null,true])"},
        // Texts that are not JSON stay so, a number that is too large included.
        ParseCase{"malformed number before it", "[1.-1e400]", Outcome::NotJson, ""},
        ParseCase{"fraction after it", "-1e400.5", Outcome::NotJson, ""},
        ParseCase{"leading zero", "01e400", Outcome::NotJson, ""},
        ParseCase{"two numbers", "1e400 1", Outcome::NotJson, ""},
        // A negative one right after another number is a second value, not part of the first.
        ParseCase{"after an integer", "[6-1e400]", Outcome::NotJson, ""},
        ParseCase{"after a fraction", "[1.5-18446744073709551616]", Outcome::NotJson, ""},
        ParseCase{"after an exponent", "1e5-1e400", Outcome::NotJson, ""},
        ParseCase{"after a large one", "-1e400-1e400", Outcome::NotJson, ""},
        ParseCase{"cut off after it", "[1e400", Outcome::NotJson, ""},
        ParseCase{"trailing comma", "[1e400,]", Outcome::NotJson, ""},
        ParseCase{"in an unterminated string", R"("1e400)", Outcome::NotJson, ""},
        ParseCase{"in a bare word", "tru1e400", Outcome::NotJson, ""},
        ParseCase{"sign alone", "-", Outcome::NotJson, ""},
        ParseCase{"empty", "", Outcome::NotJson, ""},
        // Nesting: 512 levels are read; one more is refused with one line, wherever the body
        // goes on from there.
        ParseCase{"512 arrays", arrays(512), Outcome::Read, arrays(512)},
        ParseCase{"512 around a large number", arrays(512, "1e400"), Outcome::Read,
                  arrays(512, "1e400")},
        ParseCase{"513 arrays", arrays(513), Outcome::TooDeep, ""},
        ParseCase{"512 objects", objects(512), Outcome::Read, objects(512)},
        ParseCase{"513 objects", objects(513), Outcome::TooDeep, ""},
        ParseCase{"513 arrays cut off", std::string(513, '['), Outcome::TooDeep, ""},
        ParseCase{"513 arrays after a large number", "[1e400," + arrays(512) + "]",
                  Outcome::TooDeep, ""},
        ParseCase{"a million arrays", std::string(1000000, '['), Outcome::TooDeep, ""}));

// The scan finds each out-of-range number with its place among all numbers, and nothing inside
// strings.
TEST(FindOutOfRangeNumbers, GivesOrdinalsAndPlaces) {
    const std::string text =
        R"({"a":[1,1e400,"2e999",-18446744073709551616],"b\"":-0.5E-3,"c":[18446744073709551616]})";
    const std::vector<OutOfRangeNumber> found = findOutOfRangeNumbers(text);
    ASSERT_EQ(found.size(), 3u);
    const struct {
        std::size_t ordinal;
        const char* text;
    } expected[] = {{1, "1e400"}, {2, "-18446744073709551616"}, {4, "18446744073709551616"}};
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].ordinal, expected[i].ordinal);
        EXPECT_EQ(text.substr(found[i].offset, found[i].length), expected[i].text);
    }
    // A malformed number ends the scan: the reader refuses the text there.
    EXPECT_TRUE(findOutOfRangeNumbers("[1., 1e400]").empty());
    EXPECT_EQ(findOutOfRangeNumbers("[1e400, 1., 1e400]").size(), 1u);
}

// A value keeps the kept text's bytes; other binary values are no kept numbers.
TEST(NumberText, IsABinaryValueOfItsOwnSubtype) {
    const json kept = numberTextValue("1e400");
    EXPECT_EQ(numberText(kept), "1e400");
    EXPECT_FALSE(kept.is_string() || kept.is_number());
    EXPECT_FALSE(numberText(json::binary({'1'}, kNumberTextSubtype + 1)));
    EXPECT_FALSE(numberText(json::binary({'1'})));
    EXPECT_FALSE(numberText(json("1e400")));
    EXPECT_TRUE(holdsNumberText(json::array({1, json::object({{"k", kept}})})));
    EXPECT_FALSE(holdsNumberText(json::array({1, json::object({{"k", "1e400"}})})));
}

}  // namespace
}  // namespace kavori
