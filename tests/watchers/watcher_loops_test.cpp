// The three watcher loops on the test clock, with a scripted service and recording hooks: no Qt,
// no network, so they also run in the Windows core build.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/threads.h"
#include "diagnostic_capture.h"
#include "manual_clock.h"
#include "service/http_transport.h"
#include "service/lookup_result.h"
#include "watchers/announcement_poller.h"
#include "watchers/expiry_watcher.h"
#include "watchers/liveness_watcher.h"

namespace kavori {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ManualClock;
using Waits = std::vector<milliseconds>;

// Answers each post with the next scripted reply (the last one again once the script runs out)
// and records every body it was sent.
class ScriptedTransport final : public HttpTransport {
  public:
    explicit ScriptedTransport(std::vector<HttpReply> script) : m_script(std::move(script)) {}

    HttpReply post(const std::string& url, const std::string& body) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(url + " " + body);
        const std::size_t index = std::min(m_next++, m_script.size() - 1);
        return m_script[index];
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

  private:
    mutable std::mutex m_mutex;
    const std::vector<HttpReply> m_script;
    std::size_t m_next = 0;               // guarded by m_mutex
    std::vector<std::string> m_requests;  // guarded by m_mutex
};

HttpReply ok(const std::string& body) {
    return {true, 200, body, {}};
}
HttpReply noReply() {
    return {false, 0, {}, "Couldn't connect to server"};
}

// Everything a watcher thread touches lives to the end of the process: the loops never return.
struct LoopRig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex mutex;
    std::vector<std::string> events;  // guarded by mutex

    void record(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> takeEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(events, {});
    }
};

std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "kavori-watcher-loops-" + name;
}

TEST(AnnouncementPollerLoop, ShowsEachAnswerAndWaitsByItsOutcome) {
    struct Step {
        HttpReply reply;
        const char* label;
        const char* line;
        seconds wait;
    };
    // A reply is one pass: its label, its diagnostic line, then the wait that follows it.
    const std::vector<Step> steps = {
        {ok(R"({"data":[{"content":"Bảo trì 22h"}]})"), "Bảo trì 22h", "Bảo trì 22h", seconds(600)},
        {noReply(), "", "Lỗi", seconds(100)},
        {ok("<html>maintenance</html>"), "", "Lỗi", seconds(100)},
        {{true, 500, R"({"data":[{"content":"x"}]})", {}}, "x", "x", seconds(600)},
        {ok(R"({"data":[]})"), "", "Lỗi", seconds(100)},
        {ok(R"({"data":[{"content":2.5}]})"), "2.5", "2.5", seconds(600)},
    };
    std::vector<HttpReply> script;
    for (const Step& step : steps) {
        script.push_back(step.reply);
    }
    auto* rig = new LoopRig;
    auto* http = new ScriptedTransport(script);
    testing::DiagnosticCapture diagnostics;
    ASSERT_TRUE(startDetached("announcement", [rig, http] {
        runAnnouncementPoller(*http, "http://service/", *rig->clock,
                              [rig](const std::string& text) { rig->record(text); });
    }));

    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        ASSERT_TRUE(rig->clock->waitForSleepers(1));
        EXPECT_EQ(rig->takeEvents(), std::vector<std::string>{step.label});
        EXPECT_EQ(rig->clock->pendingWaits(), Waits{step.wait});
        EXPECT_EQ(diagnostics.lines().back(), step.line);
        rig->clock->advance(step.wait);
    }
    ASSERT_TRUE(rig->clock->waitForSleepers(1));
    const auto requests = http->requests();
    ASSERT_EQ(requests.size(), steps.size() + 1);
    EXPECT_EQ(requests.front(), "http://service//K7_modun/modun_post.php t=api-get-thongbao");
}

TEST(ExpiryWatcherLoop, WarnsPerTokenEachPassAndEndsWhenTheFileGoes) {
    const std::string file = tempPath("expiry.txt");
    std::ofstream(file, std::ios::binary) << "tokenA-0001\ntokenB-0002\ntokenC-0003\n";
    // Per pass and token: expired, two days left, a reply that cannot be read.
    auto* http = new ScriptedTransport(
        {ok(R"({"data":[[1,"-3","Hết hạn"]]})"), ok(R"({"data":[[1,2,"ok"]]})"), noReply()});
    auto* rig = new LoopRig;
    std::atomic<bool>* ended = new std::atomic<bool>(false);
    ASSERT_TRUE(startDetached("expiry", [rig, http, file, ended] {
        runExpiryWatcher(*http, "http://service/", file, *rig->clock,
                         [rig](const std::string& text) { rig->record(text); });
        *ended = true;
    }));

    ASSERT_TRUE(rig->clock->waitForSleepers(1));
    EXPECT_EQ(rig->clock->pendingWaits(), Waits{seconds(1000)});
    const std::vector<std::string> firstPass = rig->takeEvents();
    // The third token got no usable reply and is skipped.
    EXPECT_EQ(firstPass, (std::vector<std::string>{"[toke…0001:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]",
                                                   "[toke…0002:SẮP HẾT HẠN, CÒN 2 NGÀY]"}));
    const auto requests = http->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0],
              "http://service//K7_modun/modun_post.php t=api-get-ngay&tokensite=tokenA-0001");

    // The file is read afresh each pass: once it is gone, the watcher ends for good.
    std::remove(file.c_str());
    rig->clock->advance(seconds(1000));
    ASSERT_TRUE(testing::eventually([ended] { return ended->load(); }));
    EXPECT_EQ(http->requests().size(), 3u);
}

// Runs the liveness watcher over a fixed token list and registry with scripted lookups; returns
// the rig whose events are "lookup TOKEN" and "disconnect ENDPOINT".
struct LivenessCase {
    const char* name;
    bool fileReadable;
    std::vector<std::string> lines;
    std::vector<LookupResult> lookups;   // per line, in order
    std::vector<std::string> endpoints;  // registered under every token
    std::vector<std::string> disconnects;
    Waits waits;  // the waits of one pass, in order, the last one pending
};

TEST(LivenessWatcherLoop, DisconnectsOnlyRejectedTokensWithEndpointsAndWaitsAfterTheRest) {
    const auto rejected = LookupResult::Sai_Token();
    const auto valid = LookupResult::fromDocument({{"data", {{"x"}}}});
    const std::vector<LivenessCase> cases = {
        {"valid token: one long wait", true, {"a\n"}, {valid}, {"e1"}, {}, {seconds(18000)}},
        {"no phone rented: the same",
         true,
         {"a\n"},
         {LookupResult::No_re()},
         {"e1"},
         {},
         {seconds(18000)}},
        {"rejected with endpoints: each dropped, no wait of its own, then the pause",
         true,
         {"a\n"},
         {rejected},
         {"e1", "e2"},
         {"e1", "e2"},
         {kLivenessIdlePause}},
        {"rejected without endpoints: waits", true, {"a"}, {rejected}, {}, {}, {seconds(18000)}},
        {"two tokens: the rejected one goes straight on to the next",
         true,
         {"a\n", "b\n"},
         {rejected, valid},
         {"e1"},
         {"e1"},
         {seconds(18000)}},
        {"empty file: the pause", true, {}, {}, {"e1"}, {}, {kLivenessIdlePause}},
        {"unreadable file: one long wait", false, {}, {}, {"e1"}, {}, {seconds(18000)}},
    };
    for (const LivenessCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* rig = new LoopRig;
        auto* hooks = new LivenessHooks;
        auto* lookups = new std::deque<LookupResult>();
        for (int pass = 0; pass < 2; ++pass) {
            lookups->insert(lookups->end(), c.lookups.begin(), c.lookups.end());
        }
        hooks->readTokens = [c] {
            if (!c.fileReadable) {
                throw std::runtime_error("token file missing");
            }
            return c.lines;
        };
        hooks->lookUp = [rig, lookups](const std::string& token) {
            rig->record("lookup " + token);
            std::lock_guard<std::mutex> lock(rig->mutex);
            LookupResult result = lookups->front();
            lookups->pop_front();
            return result;
        };
        hooks->endpointsOf = [c](const std::string&) { return c.endpoints; };
        hooks->disconnect = [rig](const std::string& endpoint) {
            rig->record("disconnect " + endpoint);
        };
        ASSERT_TRUE(
            startDetached("liveness", [rig, hooks] { runLivenessWatcher(*rig->clock, *hooks); }));

        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            ASSERT_TRUE(rig->clock->waitForSleepers(1));
            EXPECT_EQ(rig->clock->pendingWaits(), Waits{c.waits[i]});
            if (i + 1 < c.waits.size()) {
                rig->clock->advanceToNextWait();
            }
        }
        // Disconnects run on threads of their own; the lookups came in line order, "\n" removed.
        ASSERT_TRUE(testing::eventually([&] {
            std::lock_guard<std::mutex> lock(rig->mutex);
            return std::count_if(rig->events.begin(), rig->events.end(), [](const auto& e) {
                       return e.rfind("disconnect ", 0) == 0;
                   }) == static_cast<long>(c.disconnects.size());
        }));
        std::vector<std::string> lookedUp;
        std::vector<std::string> dropped;
        for (const std::string& event : rig->takeEvents()) {
            (event.rfind("lookup ", 0) == 0 ? lookedUp : dropped)
                .push_back(event.substr(event.find(' ') + 1));
        }
        std::sort(dropped.begin(), dropped.end());
        EXPECT_EQ(dropped, c.disconnects);
        std::vector<std::string> expectedLookups;
        for (std::string line : c.lines) {
            line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
            expectedLookups.push_back(line);
        }
        EXPECT_EQ(lookedUp, expectedLookups);

        // The next pass starts only after the last wait: the same lookups again.
        rig->clock->advanceToNextWait();
        if (!c.lines.empty() && c.fileReadable) {
            ASSERT_TRUE(testing::eventually([&] {
                std::lock_guard<std::mutex> lock(rig->mutex);
                return !rig->events.empty();
            }));
        }
    }
}

}  // namespace
}  // namespace kavori
