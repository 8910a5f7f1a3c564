// The three watcher loops on the test clock, with a scripted service and recording hooks: no Qt,
// no network, so they also run in the Windows core build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/threads.h"
#include "diagnostic_capture.h"
#include "manual_clock.h"
#include "service/http_transport.h"
#include "service/lookup.h"
#include "service/lookup_result.h"
#include "service/token_file.h"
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

// Waits until exactly `count` threads that startDetached started are running. A liveness watcher
// starts each disconnect on a thread of its own before it reaches its clock wait; once it waits
// and the count is down to the threads that never end (the watchers), every disconnect it started
// has been made and none can still come.
bool onlyThreadsLeft(int count) {
    return testing::eventually([count] { return runningDetachedThreads() == count; });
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

TEST(ExpiryWatcherLoop, WarnsPerTokenEachPassAndEndsWhenTheFileStaysAway) {
    const std::string file = tempPath("expiry.txt");
    std::ofstream(file, std::ios::binary) << "tokenA-0001\ntokenB-0002\ntokenC-0003\n";
    // Per pass and token: expired, two days left, a reply that cannot be read.
    auto* http = new ScriptedTransport(
        {ok(R"({"data":[[1,"-3","Hết hạn"]]})"), ok(R"({"data":[[1,2,"ok"]]})"), noReply()});
    auto* rig = new LoopRig;
    std::atomic<bool>* ended = new std::atomic<bool>(false);
    const int threadsBefore = runningDetachedThreads();
    ASSERT_TRUE(startDetached("expiry", [rig, http, file, ended] {
        runExpiryWatcher(
            *http, "http://service/", [file] { return readTokens(file); }, *rig->clock,
            [rig](const std::string& text) { rig->record(text); });
        *ended = true;
    }));

    ASSERT_TRUE(rig->clock->waitForSleepers(1));
    EXPECT_EQ(rig->clock->pendingWaits(), Waits{seconds(1000)});
    const std::vector<std::string> firstPass = rig->takeEvents();
    // The third token got no usable reply and is skipped.
    EXPECT_EQ(firstPass, (std::vector<std::string>{"[…01:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]",
                                                   "[…02:SẮP HẾT HẠN, CÒN 2 NGÀY]"}));
    const auto requests = http->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0],
              "http://service//K7_modun/modun_post.php t=api-get-ngay&tokensite=tokenA-0001");

    // The file is read afresh each pass. Gone, it is looked for again 3, 6 and 9 s after the
    // failed read; still gone then, the watcher ends for good.
    std::remove(file.c_str());
    rig->clock->advance(seconds(1000));
    for (int reread = 0; reread < 3; ++reread) {
        SCOPED_TRACE(reread);
        ASSERT_TRUE(rig->clock->waitForSleepers(1));
        EXPECT_EQ(rig->clock->pendingWaits(), Waits{seconds(3)});
        EXPECT_FALSE(ended->load());
        rig->clock->advance(seconds(3));
    }
    ASSERT_TRUE(testing::eventually([ended] { return ended->load(); }));
    EXPECT_EQ(rig->clock->now(), seconds(1009));
    EXPECT_EQ(http->requests().size(), 3u);
    EXPECT_TRUE(rig->takeEvents().empty());
    ASSERT_TRUE(onlyThreadsLeft(threadsBefore));  // the watcher's thread is over
}

// Serves scripted token-file reads: each call takes the next entry, lines or a failure of the
// given kind (a failure once the script runs out), and notes the manual clock's time.
struct ScriptedTokenReader {
    using Read = std::variant<std::vector<std::string>, TokenFileFailure>;

    ScriptedTokenReader(std::shared_ptr<ManualClock> clock, std::deque<Read> script)
        : m_clock(std::move(clock)), m_script(std::move(script)) {}

    std::vector<std::string> read() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readAt.push_back(m_clock->now());
        Read next = TokenFileFailure::Missing;
        if (!m_script.empty()) {
            next = std::move(m_script.front());
            m_script.pop_front();
        }
        if (const auto* failure = std::get_if<TokenFileFailure>(&next)) {
            throw TokenFileError(*failure, std::string("token file \"token.txt\" ") +
                                               tokenFileFailureText(*failure));
        }
        return std::get<std::vector<std::string>>(next);
    }
    Waits readAt() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_readAt;
    }

  private:
    const std::shared_ptr<ManualClock> m_clock;
    mutable std::mutex m_mutex;
    std::deque<Read> m_script;  // guarded by m_mutex
    Waits m_readAt;             // guarded by m_mutex: the clock's time at each read
};

TEST(ExpiryWatcherLoop, AFailedReadIsTriedAgainAfter3_6And9SecondsBeforeTheWatcherEnds) {
    using Failure = TokenFileFailure;
    auto* rig = new LoopRig;
    // Pass 1: three failed reads of different kinds, then the file is back. Pass 2: four failed
    // reads.
    auto* reader = new ScriptedTokenReader(
        rig->clock, {Failure::Unreadable, Failure::Missing, Failure::NotRegularFile,
                     std::vector<std::string>{"tokenA-0001"}, Failure::Missing, Failure::Unreadable,
                     Failure::Missing, Failure::NotUtf8, std::vector<std::string>{"never read"}});
    auto* http = new ScriptedTransport({ok(R"({"data":[[1,1,"ok"]]})")});
    std::atomic<bool>* ended = new std::atomic<bool>(false);
    const int threadsBefore = runningDetachedThreads();
    ASSERT_TRUE(startDetached("expiry", [rig, http, reader, ended] {
        runExpiryWatcher(
            *http, "http://service/", [reader] { return reader->read(); }, *rig->clock,
            [rig](const std::string& text) { rig->record(text); });
        *ended = true;
    }));

    // Each failed read of a pass is followed by a wait that ends at the next mark after the
    // first failure: 3, 6 and 9 s; the watcher is still there at every one of them.
    const auto rereadsFrom = [&](seconds start, std::size_t requestsSoFar) {
        for (int reread = 0; reread < 3; ++reread) {
            SCOPED_TRACE(reread);
            ASSERT_TRUE(rig->clock->waitForSleepers(1));
            EXPECT_EQ(rig->clock->pendingWaits(), Waits{seconds(3)});
            EXPECT_EQ(rig->clock->now(), start + seconds(3 * reread));
            EXPECT_FALSE(ended->load());
            EXPECT_EQ(http->requests().size(), requestsSoFar);
            rig->clock->advance(seconds(3));
        }
    };
    rereadsFrom(seconds(0), 0);
    // The fourth read, 9 s after the first, succeeds: the pass goes on with its token.
    ASSERT_TRUE(rig->clock->waitForSleepers(1));
    EXPECT_EQ(rig->clock->pendingWaits(), Waits{seconds(1000)});
    EXPECT_EQ(http->requests(),
              std::vector<std::string>{
                  "http://service//K7_modun/modun_post.php t=api-get-ngay&tokensite=tokenA-0001"});
    EXPECT_EQ(rig->takeEvents(), std::vector<std::string>{"[…01:SẮP HẾT HẠN, CÒN 1 NGÀY]"});
    EXPECT_EQ(reader->readAt(), (Waits{seconds(0), seconds(3), seconds(6), seconds(9)}));

    // The next pass starts afresh: its four reads fail, and the watcher ends without a request.
    rig->clock->advance(seconds(1000));
    rereadsFrom(seconds(1009), 1);
    ASSERT_TRUE(testing::eventually([ended] { return ended->load(); }));
    EXPECT_EQ(reader->readAt(),
              (Waits{seconds(0), seconds(3), seconds(6), seconds(9), seconds(1009), seconds(1012),
                     seconds(1015), seconds(1018)}));
    EXPECT_EQ(http->requests().size(), 1u);
    EXPECT_TRUE(rig->takeEvents().empty());
    // Every wait it asked for, in order: 9 s of rereads, the pass's 1000 s, 9 s of rereads.
    EXPECT_EQ(rig->clock->history(), (Waits{seconds(3), seconds(3), seconds(3), seconds(1000),
                                            seconds(3), seconds(3), seconds(3)}));
    ASSERT_TRUE(onlyThreadsLeft(threadsBefore));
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
        {"valid token: one long wait", true, {"a"}, {valid}, {"e1"}, {}, {seconds(18000)}},
        {"no phone rented: the same",
         true,
         {"a"},
         {LookupResult::No_re()},
         {"e1"},
         {},
         {seconds(18000)}},
        {"rejected with endpoints: each dropped, no wait of its own, then the pause",
         true,
         {"a"},
         {rejected},
         {"e1", "e2"},
         {"e1", "e2"},
         {kLivenessIdlePause}},
        {"rejected without endpoints: waits", true, {"a"}, {rejected}, {}, {}, {seconds(18000)}},
        {"two tokens: the rejected one goes straight on to the next",
         true,
         {"a", "b"},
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
        const int threadsBefore = runningDetachedThreads();
        ASSERT_TRUE(
            startDetached("liveness", [rig, hooks] { runLivenessWatcher(*rig->clock, *hooks); }));

        const std::vector<std::string>& expectedLookups = c.lines;
        // One pass: its waits, then, once its disconnect threads are over (the watcher alone is
        // left), the lookups in token order and the disconnects asked for, none more.
        const auto expectPass = [&](const char* pass) {
            SCOPED_TRACE(pass);
            for (std::size_t i = 0; i < c.waits.size(); ++i) {
                ASSERT_TRUE(rig->clock->waitForSleepers(1));
                EXPECT_EQ(rig->clock->pendingWaits(), Waits{c.waits[i]});
                if (i + 1 < c.waits.size()) {
                    rig->clock->advanceToNextWait();
                }
            }
            ASSERT_TRUE(onlyThreadsLeft(threadsBefore + 1));
            std::vector<std::string> lookedUp;
            std::vector<std::string> dropped;
            for (const std::string& event : rig->takeEvents()) {
                (event.rfind("lookup ", 0) == 0 ? lookedUp : dropped)
                    .push_back(event.substr(event.find(' ') + 1));
            }
            std::sort(dropped.begin(), dropped.end());
            EXPECT_EQ(dropped, c.disconnects);
            EXPECT_EQ(lookedUp, expectedLookups);
        };
        expectPass("first pass");
        // The next pass starts only after the last wait, and does the same again.
        rig->clock->advanceToNextWait();
        expectPass("second pass");
    }
}

// The liveness watcher with the real rented-phones lookup over a scripted service: only an answer
// in which the service speaks its API and refuses the token drops the token's phones; an outage or
// a page that is not JSON keeps them, with one line saying the service could not be asked.
TEST(LivenessWatcherLoop, AnOutageIsNotARevocation) {
    const std::string outageLine = "Token check: the service could not be asked about …01 (";
    struct Case {
        const char* name;
        HttpReply reply;
        bool disconnects;
        const char* reason;  // the outage line's reason, "" when no such line is written
    };
    const std::vector<Case> cases = {
        {"could not connect", noReply(), false, "Couldn't connect to server"},
        {"timed out",
         {false, 0, {}, "Timeout was reached: Operation timed out after 60000 milliseconds"},
         false,
         "Timeout was reached: Operation timed out after 60000 milliseconds"},
        {"cut off",
         {false, 0, {}, "Transferred a partial file"},
         false,
         "Transferred a partial file"},
        {"HTML maintenance page",
         {true, 503, "<html><body>Bảo trì</body></html>", {}},
         false,
         "the reply (HTTP 503, 36 bytes) is not JSON"},
        {"JSON cut short", ok(R"({"data":[["x","A","B")"), false,
         "the reply (HTTP 200, 21 bytes) is not JSON"},
        {"object without data", ok(R"({"error":"token"})"), true, ""},
        {"not an object", ok("[1,2]"), true, ""},
        {"no phone rented", ok(R"({"data":[]})"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* rig = new LoopRig;
        auto* http = new ScriptedTransport({c.reply});
        auto* hooks = new LivenessHooks;
        hooks->readTokens = [] { return std::vector<std::string>{"tokenA-0001"}; };
        hooks->lookUp = [http](const std::string& token) {
            return lookUpRentedPhones(*http, "http://service/", token);
        };
        hooks->endpointsOf = [](const std::string&) {
            return std::vector<std::string>{"e1", "e2"};
        };
        hooks->disconnect = [rig](const std::string& endpoint) {
            rig->record("disconnect " + endpoint);
        };
        testing::DiagnosticCapture diagnostics;
        const int threadsBefore = runningDetachedThreads();
        ASSERT_TRUE(
            startDetached("liveness", [rig, hooks] { runLivenessWatcher(*rig->clock, *hooks); }));

        ASSERT_TRUE(rig->clock->waitForSleepers(1));
        // A rejection disconnects and makes no wait of its own: the pass ends in the 600 s pause.
        EXPECT_EQ(rig->clock->pendingWaits(), Waits{c.disconnects ? seconds(600) : seconds(18000)});
        // The pass is over and so is every disconnect thread it started: what was dropped is all
        // that will be.
        ASSERT_TRUE(onlyThreadsLeft(threadsBefore + 1));
        std::vector<std::string> dropped = rig->takeEvents();
        std::sort(dropped.begin(), dropped.end());
        const std::vector<std::string> expectedDrops =
            c.disconnects ? std::vector<std::string>{"disconnect e1", "disconnect e2"}
                          : std::vector<std::string>{};
        EXPECT_EQ(dropped, expectedDrops);
        // A JSON answer is written as it came; an outage gives exactly one line of its own.
        const auto lines = diagnostics.lines();
        if (c.reason[0] != '\0') {
            EXPECT_EQ(lines, std::vector<std::string>{outageLine + c.reason +
                                                      "); nothing is disconnected"});
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.reply.body});
        }
        EXPECT_EQ(
            http->requests(),
            std::vector<std::string>{
                "http://service//K7_modun/modun_post.php t=api-get-maythue&tokensite=tokenA-0001"});
    }
}

}  // namespace
}  // namespace kavori
