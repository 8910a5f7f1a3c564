/*
 * Runs readDecimalInteger() over one table of texts and checks either that no number comes back or
 * that its normalized text and its saturated value are both right.
 */
#include <gtest/gtest.h>

#include <climits>

#include "service/decimal_integer.h"

namespace kavori {
namespace {

TEST(DecimalInteger, ReadsSignedDigitsWithBlanksAroundThem) {
    // The text and the value are separate expectations because they part beyond 64 bits: twenty
    // nines keep all their digits in text(), while saturated() stops at LLONG_MAX.
    const struct {
        const char* text;
        const char* written;  // nullptr: not a decimal integer
        long long value;
    } cases[] = {
        {"555", "555", 555},
        {" +0555\t", "555", 555},
        {"-7", "-7", -7},
        {"-0", "0", 0},  // zero has no sign
        {"000", "0", 0},
        {"9223372036854775807", "9223372036854775807", LLONG_MAX},
        {"99999999999999999999", "99999999999999999999", LLONG_MAX},    // saturated value
        {"-99999999999999999999", "-99999999999999999999", LLONG_MIN},  // text kept whole
        {"", nullptr, 0},
        {" ", nullptr, 0},
        {"+", nullptr, 0},
        {"1 2", nullptr, 0},
        {"2.5", nullptr, 0},
        {"0x10", nullptr, 0},
        {"++1", nullptr, 0},
        {"\xd9\xa3", nullptr, 0},  // an Arabic-Indic digit is not an ASCII digit
    };
    for (const auto& c : cases) {
        const auto number = readDecimalInteger(c.text);
        if (c.written == nullptr) {
            EXPECT_FALSE(number) << '"' << c.text << '"';
            continue;
        }
        // Fatal, because the lines below dereference the result.
        ASSERT_TRUE(number) << '"' << c.text << '"';
        EXPECT_EQ(number->text(), c.written) << c.text;
        EXPECT_EQ(number->saturated(), c.value) << c.text;
    }
}

}  // namespace
}  // namespace kavori
