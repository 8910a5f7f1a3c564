#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostic_capture.h"
#include "service/service_replies.h"
#include "service/value_text.h"
#include "watchers/announcement_poller.h"
#include "watchers/expiry_rules.h"
#include "watchers/expiry_watcher.h"

namespace kavori {
namespace {

HttpReply replyOf(std::string body) {
    return {true, 200, std::move(body), {}};
}

// `value` wrapped in `levels` arrays.
std::string nested(int levels, const std::string& value) {
    return std::string(levels, '[') + value + std::string(levels, ']');
}

TEST(WatcherReplies, ValuesNestedPastTheReplyLimitAreRefusedNotRecursedThrough) {
    testing::DiagnosticCapture capture;
    // {"data":[{"content": ...}]} holds the content three levels down; [[id, days, status]]
    // holds the days two levels down.
    EXPECT_EQ(announcementText(replyOf(R"({"data":[{"content":)" + nested(509, "7") + "}]}")),
              nested(509, "7"));
    EXPECT_EQ(announcementText(replyOf(R"({"data":[{"content":)" + nested(510, "7") + "}]}")),
              std::nullopt);
    EXPECT_EQ(daysLeftValue(replyOf(R"({"data":[[1,)" + nested(509, "2") + ",0]]}")),
              nlohmann::json::parse(nested(509, "2")));
    EXPECT_EQ(daysLeftValue(replyOf(R"({"data":[[1,)" + nested(510, "2") + ",0]]}")), std::nullopt);
    // Far past any real reply: the text of such a value once took the watcher past its stack.
    EXPECT_EQ(announcementText(replyOf(R"({"data":[{"content":)" + nested(100000, "7") + "}]}")),
              std::nullopt);
    EXPECT_EQ(daysLeftValue(replyOf(R"({"data":[[1,)" + nested(100000, "2") + ",0]]}")),
              std::nullopt);
    // Each of the four refused replies is refused in one line, and the rest in none.
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>(4, "Reply refused: nested deeper than 512 levels"));
}

// Days left beyond the range of a double or 64 bits reach the expiry rules as their text: the
// reply is not lost as "not JSON", and such a number means many days, or expired when negative.
TEST(WatcherReplies, DaysLeftBeyondAnyNumberAreJudgedByTheirText) {
    const struct {
        const char* days;
        ExpiryVerdict::Kind kind;
    } cases[] = {
        {"1e400", ExpiryVerdict::Kind::Nothing},
        {"18446744073709551616", ExpiryVerdict::Kind::Nothing},
        {"-1E+999", ExpiryVerdict::Kind::Expired},
        {"-9223372036854775809", ExpiryVerdict::Kind::Expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        const std::optional<nlohmann::json> days =
            daysLeftValue(replyOf(std::string(R"({"data":[[1,)") + c.days + R"(,"ok"]]})"));
        ASSERT_TRUE(days);
        EXPECT_EQ(valueText(*days), c.days);
        EXPECT_EQ(judgeDaysLeft("abcd1234wxyz", *days).kind, c.kind);
    }
}

}  // namespace
}  // namespace kavori
