#include <gtest/gtest.h>

#include "service/token_mask.h"

namespace kavori {
namespace {

TEST(MaskToken, ShowsOnlyTheEndsOfTheToken) {
    const struct {
        const char* token;
        const char* shown;
    } cases[] = {
        {"", "…"},
        {"a", "…"},
        {"ab", "…"},
        {"abc", "…bc"},
        {"abcdefghijk", "…jk"},     // 11 code points
        {"abcdefghijkl", "…ijkl"},  // 12 code points
        {"ĐãĐãĐã", "…Đã"},          // counted in code points, not bytes
        {"Đ123456789Đ", "…9Đ"},
        {"Đ1234567890Đ", "…890Đ"},
        {"tok&en+1=%&x", "…=%&x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maskToken(c.token), c.shown) << c.token;
    }
}

}  // namespace
}  // namespace kavori
