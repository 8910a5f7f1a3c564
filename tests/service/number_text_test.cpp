#include <gtest/gtest.h>

#include <limits>

#include "service/number_text.h"

namespace kavori {
namespace {

TEST(WholeNumberValue, CutsTowardZeroAndReadsDecimalStrings) {
    EXPECT_EQ(wholeNumberValue(nlohmann::json(2.9)), 2);
    EXPECT_EQ(wholeNumberValue(nlohmann::json(-2.9)), -2);
    EXPECT_EQ(wholeNumberValue(nlohmann::json("\t+7\n")), 7);
    EXPECT_EQ(wholeNumberValue(nlohmann::json("-4")), -4);
    EXPECT_EQ(wholeNumberValue(nlohmann::json(4294967296LL)), 4294967296LL);
    EXPECT_FALSE(wholeNumberValue(nlohmann::json("2.5")));
    EXPECT_FALSE(wholeNumberValue(nlohmann::json("1 2")));
    // Numbers kept as their text saturate, as floating numbers do.
    constexpr long long kMax = std::numeric_limits<long long>::max();
    constexpr long long kMin = std::numeric_limits<long long>::min();
    EXPECT_EQ(wholeNumberValue(numberTextValue("18446744073709551616")), kMax);
    EXPECT_EQ(wholeNumberValue(numberTextValue("1e400")), kMax);
    EXPECT_EQ(wholeNumberValue(numberTextValue("-9223372036854775809")), kMin);
    EXPECT_EQ(wholeNumberValue(numberTextValue("-1E+999")), kMin);
    EXPECT_FALSE(wholeNumberValue(nlohmann::json::binary({'7'})));
}

}  // namespace
}  // namespace kavori
