#include <gtest/gtest.h>

#include <string>

#include "service/service_replies.h"
#include "watchers/announcement_poller.h"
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
}

}  // namespace
}  // namespace kavori
