// Replies nested as deep as the reader accepts, read by what the workers run, on a thread with the
// workers' stack. The program is built without optimisation (and under the sanitizers, with their
// larger frames too), where each level of a recursion or a deep copy costs the most stack.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/threads.h"
#include "diagnostic_capture.h"
#include "service/lookup.h"
#include "service/rental_record.h"
#include "service/reply_document.h"
#include "service/service_replies.h"
#include "service/value_text.h"
#include "watchers/expiry_rules.h"

namespace kavori {
namespace {

HttpReply replyOf(std::string body) {
    return {true, 200, std::move(body), {}};
}

// `levels` arrays around `inner`, each but the innermost also holding a number and an object,
// so that a copy or a text of it has more than one branch to walk at every level.
std::string deepValue(int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) {
        text += "[1.5,";
    }
    text += inner + "]";
    for (int i = 1; i < levels; ++i) {
        text += R"(,{"k":"v"}])";
    }
    return text;
}

// Runs `body` on a detached worker with the workers' stack and waits for it to end. A stack
// overflow there ends the whole test program, which is the failure this guards against.
void onAWorkersStack(std::function<void()> body) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
    };
    auto done = std::make_shared<Done>();
    ASSERT_TRUE(startDetached("deep-reply", [body = std::move(body), done] {
        body();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->ended = true;
        done->changed.notify_all();
    }));
    std::unique_lock<std::mutex> lock(done->mutex);
    ASSERT_TRUE(
        done->changed.wait_for(lock, std::chrono::seconds(60), [&] { return done->ended; }));
}

TEST(DeepReplies, TheReadersTakeTheDeepestAcceptedRepliesOnAWorkersStack) {
    testing::DiagnosticCapture capture;  // the lookup writes the reply's body
    // {"data":[[id, DAYS, status]]} holds the days three levels down, {"data":[{"content":X}]}
    // the content three levels down too: 509 more levels make the 512 the reader accepts.
    const std::string days = deepValue(509, "2");
    const std::string content = deepValue(509, R"("Bảo trì")");
    const std::string record =
        R"(["id","A","Samsung","01","10.0.0.5:5555",)" + deepValue(509, "3") + R"(,"ok"])";
    ASSERT_FALSE(parseReplyDocument(R"({"data":[[1,)" + days + ",0]]}").is_discarded());
    ASSERT_TRUE(parseReplyDocument(R"({"data":[[1,[)" + days + "],0]]}").is_discarded());

    std::optional<nlohmann::json> daysLeft;
    std::string verdictText;
    ExpiryVerdict::Kind verdict = ExpiryVerdict::Kind::Nothing;
    std::optional<std::string> announcement;
    std::optional<std::string> expiry;
    onAWorkersStack([&] {
        daysLeft = daysLeftValue(replyOf(R"({"data":[[1,)" + days + ",0]]}"));
        if (daysLeft) {
            verdictText = valueText(*daysLeft);
            verdict = judgeDaysLeft("abcd1234wxyz", *daysLeft).kind;
        }
        announcement = announcementText(replyOf(R"({"data":[{"content":)" + content + "}]}"));
        const LookupResult result =
            interpretRentedPhonesReply(replyOf(R"({"data":[)" + record + "]}"));
        const auto records = rentalRecordsOf(result);
        if (records && records->size() == 1 && records->front()) {
            expiry = records->front()->expiry;
        }
    });

    // What each reader gave is the value whole, its text as compact JSON.
    ASSERT_TRUE(daysLeft);
    EXPECT_EQ(verdictText, nlohmann::json::parse(days).dump());
    EXPECT_EQ(verdict, ExpiryVerdict::Kind::Unusable);  // an array has no whole-number value
    EXPECT_EQ(announcement, nlohmann::json::parse(content).dump());
    EXPECT_EQ(expiry, nlohmann::json::parse(deepValue(509, "3")).dump());
}

}  // namespace
}  // namespace kavori
