#include <gtest/gtest.h>

#include "service/reply_document.h"
#include "watchers/expiry_rules.h"

namespace kavori {
namespace {

using Kind = ExpiryVerdict::Kind;
const std::string kToken = "abcd1234wxyz";  // 12 code points, shown as "…wxyz"

struct DaysCase {
    const char* daysJson;  // read as the tool reads a reply
    Kind kind;
    const char* message;  // "" when the label stays as it is
};

void PrintTo(const DaysCase& c, std::ostream* out) {
    *out << c.daysJson;
}

class DaysLeftTest : public ::testing::TestWithParam<DaysCase> {};

TEST_P(DaysLeftTest, GivesTheRightMessage) {
    const DaysCase& c = GetParam();
    const nlohmann::json days = parseReplyDocument(c.daysJson);
    ASSERT_FALSE(days.is_discarded());
    const ExpiryVerdict verdict = judgeDaysLeft(kToken, days);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DaysLeftTest,
    ::testing::Values(
        DaysCase{"-3", Kind::Expired, "[…wxyz:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        // Any "-" in the text means expired, even inside a string.
        DaysCase{R"("1-2")", Kind::Expired, "[…wxyz:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        DaysCase{"-0.5", Kind::Expired, "[…wxyz:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        DaysCase{"2", Kind::EndingSoon, "[…wxyz:SẮP HẾT HẠN, CÒN 2 NGÀY]"},
        DaysCase{R"("2")", Kind::EndingSoon, "[…wxyz:SẮP HẾT HẠN, CÒN 2 NGÀY]"},
        DaysCase{"0", Kind::EndingSoon, "[…wxyz:SẮP HẾT HẠN, CÒN 0 NGÀY]"},
        DaysCase{"1.5", Kind::EndingSoon, "[…wxyz:SẮP HẾT HẠN, CÒN 1.5 NGÀY]"},
        DaysCase{"2.9", Kind::EndingSoon, "[…wxyz:SẮP HẾT HẠN, CÒN 2.9 NGÀY]"},
        // The text is shown as the service sent it, white space included.
        DaysCase{R"(" 2 ")", Kind::EndingSoon, "[…wxyz:SẮP HẾT HẠN, CÒN  2  NGÀY]"},
        DaysCase{R"("+1")", Kind::EndingSoon, "[…wxyz:SẮP HẾT HẠN, CÒN +1 NGÀY]"},
        DaysCase{"true", Kind::EndingSoon, "[…wxyz:SẮP HẾT HẠN, CÒN true NGÀY]"},
        DaysCase{"false", Kind::EndingSoon, "[…wxyz:SẮP HẾT HẠN, CÒN false NGÀY]"},
        DaysCase{"3", Kind::Nothing, ""}, DaysCase{"3.0", Kind::Nothing, ""},
        DaysCase{R"("10")", Kind::Nothing, ""}, DaysCase{"1e300", Kind::Nothing, ""},
        DaysCase{R"("99999999999999999999999")", Kind::Nothing, ""},
        // Numbers beyond a double's range or 64 bits, read as their text: a negative one has
        // ended, a positive one leaves more than two days.
        DaysCase{"1e400", Kind::Nothing, ""}, DaysCase{"18446744073709551616", Kind::Nothing, ""},
        DaysCase{"-1e400", Kind::Expired, "[…wxyz:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        DaysCase{"-1E+999", Kind::Expired, "[…wxyz:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        DaysCase{"-9223372036854775809", Kind::Expired, "[…wxyz:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        // No whole-number value: the line is skipped.
        DaysCase{R"("1.5")", Kind::Unusable, ""}, DaysCase{R"("")", Kind::Unusable, ""},
        DaysCase{R"("2 days")", Kind::Unusable, ""}, DaysCase{R"("+")", Kind::Unusable, ""},
        DaysCase{"null", Kind::Unusable, ""}, DaysCase{"[1]", Kind::Unusable, ""},
        DaysCase{R"({"d":1})", Kind::Unusable, ""}));

}  // namespace
}  // namespace kavori
