#include <gtest/gtest.h>

#include "service/reply_document.h"
#include "service/value_text.h"

namespace kavori {
namespace {

struct Case {
    const char* json;  // parsed with nlohmann::json
    const char* text;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.json;
}

class ValueTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValueTextTest, GivesTheTextOfTheValue) {
    const Case& c = GetParam();
    EXPECT_EQ(valueText(nlohmann::json::parse(c.json)), c.text) << "for " << c.json;
    // The tool's own reading of a reply gives every such value the same text.
    EXPECT_EQ(valueText(parseReplyDocument(c.json)), c.text) << "for " << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueTextTest,
    ::testing::Values(
        // Strings: characters unchanged, markup and non-ASCII included.
        Case{R"("abc")", "abc"}, Case{R"("1-2")", "1-2"}, Case{R"("")", ""},
        Case{R"("HẠN DÙNG <b>x</b>")", "HẠN DÙNG <b>x</b>"}, Case{R"(" 2 ")", " 2 "},
        // Integers, beyond 32 bits and negative.
        Case{"0", "0"}, Case{"3", "3"}, Case{"-3", "-3"}, Case{"4294967296", "4294967296"},
        Case{"-9223372036854775808", "-9223372036854775808"},
        Case{"18446744073709551615", "18446744073709551615"},
        // Floating numbers in plain notation: always a point and a digit after it.
        Case{"2.50", "2.5"}, Case{"3.0", "3.0"}, Case{"1e2", "100.0"}, Case{"0.0", "0.0"},
        Case{"-0.0", "-0.0"}, Case{"1.5", "1.5"}, Case{"-2.25", "-2.25"}, Case{"0.0001", "0.0001"},
        Case{"0.00012345", "0.00012345"}, Case{"9999999999999998.0", "9999999999999998.0"},
        Case{"123456.789", "123456.789"}, Case{"0.30000000000000004", "0.30000000000000004"},
        Case{"1E3", "1000.0"},
        // Outside [1e-4, 1e16): exponent notation.
        Case{"1e16", "1e+16"}, Case{"1e-5", "1e-05"},
        Case{"1.2345678901234568e17", "1.2345678901234568e+17"}, Case{"5e-324", "5e-324"},
        Case{"1.7976931348623157e308", "1.7976931348623157e+308"}, Case{"-1e20", "-1e+20"},
        // Everything else: compact JSON.
        Case{"null", "null"}, Case{"true", "true"}, Case{"false", "false"},
        Case{R"([1, "a", 2.5])", R"([1,"a",2.5])"}, Case{R"({"k": [1]})", R"({"k":[1]})"}));

TEST(ValueTextDouble, SumThatIsNotOnePointThreeIsShownWhole) {
    EXPECT_EQ(doubleText(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
}  // namespace kavori
