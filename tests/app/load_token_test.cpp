// "LOAD TOKEN" from end to end: the real window (offscreen), kavori-sim's service and phones, the
// real adb on a private server, the relay on this machine's address.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTest>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <set>

#include "adb_server.h"
#include "app_rig.h"
#include "diagnostic_capture.h"
#include "service/curl_transport.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using Waits = std::vector<std::chrono::milliseconds>;

// Relays listen on the address the host name resolves to; every test here must stay on loopback.
json phone(int index, const char* part) {
    return {{"phone", index},
            {"name", {"Samsung", part, std::to_string(index)}},
            {"expiry", "2026-12-" + std::to_string(20 + index)},
            {"status", index}};
}

struct Rig {
    std::shared_ptr<testing::SimProcess> sim;
    std::shared_ptr<testing::AdbServer> adb = testing::AdbServer::start();
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<testing::RecordingTransport> http;
    std::shared_ptr<Environment> env = testing::quietEnvironment(clock);
    testing::Controller c;

    // `wholeLimit`: how long the tool's HTTP client waits for a whole exchange.
    explicit Rig(const json& scenario, int phones = 3,
                 std::chrono::milliseconds wholeLimit = std::chrono::seconds(60))
        : sim(testing::SimProcess::start(scenario, phones)),
          http(std::make_shared<testing::RecordingTransport>(
              makeCurlTransport(std::chrono::seconds(10), wholeLimit))) {
        env->http = http;
        env->serviceBaseUrl = sim->baseUrl();
        env->adb.program = adb->adbProgram();
        const ResolvedAddress own = env->resolver->ownAddress();
        if (!own.ok || own.address.rfind("127.", 0) != 0) {
            env->resolver = std::make_shared<FixedAddressResolver>("127.0.0.1");
        }
    }
    void writeTokens(const std::string& text) {
        std::ofstream(env->tokenFile, std::ios::binary) << text;
    }
    void build() { c = testing::makeController(env); }
    void press() { QTest::mouseClick(c.ui->pushButton_35, Qt::LeftButton); }
    int rows() const { return c.ui->tableWidget->rowCount(); }
    // Blocks until every press so far has been carried out.
    bool pressesDone() {
        auto over = std::make_shared<std::atomic<bool>>(false);
        c.ui->afterPendingPresses([over] { *over = true; });
        return testing::eventually([over] { return over->load(); }, std::chrono::seconds(30));
    }
    // Waits until `count` clock waits of `length` are pending.
    bool waitsPending(std::chrono::seconds length, long count) {
        return testing::eventually([&] {
            const auto w = clock->pendingWaits();
            return std::count(w.begin(), w.end(), length) == count;
        });
    }
    bool listedAsDevice(const std::string& endpoint) {
        return adb->devicesOutput().find(endpoint + "\tdevice") != std::string::npos;
    }
    std::vector<std::string> row(int r) const {
        std::vector<std::string> cells;
        for (int col = 0; col < 4; ++col) {
            cells.push_back(c.ui->tableWidget->item(r, col)->text().toStdString());
        }
        return cells;
    }
    // Lookups ("t=api-get-maythue&tokensite=...") sent from threads named `thread`.
    std::vector<testing::RecordingTransport::Request> lookups(const std::string& thread) const {
        std::vector<testing::RecordingTransport::Request> found;
        for (const auto& request : http->requests()) {
            if (request.threadName == thread && request.body.rfind("t=api-get-maythue&", 0) == 0) {
                found.push_back(request);
            }
        }
        return found;
    }
};

TEST(LoadToken, BringsEveryRentedPhoneIntoTheTableAndIntoAdb) {
    Rig rig(json{{"announcement", "hi"},
                 {"tokens",
                  {{"tokA", {{"phones", {phone(0, "A52"), phone(1, "S21")}}}},
                   {"tokB", {{"phones", {phone(2, "M31")}}, {"delay_ms", 1500}}}}}});
    rig.writeTokens("tokA\ntokB\n");
    rig.build();
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);

    rig.press();
    // While tokB's slow lookup is under way, the event loop keeps running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.lookups("load-worker").size() == 2; }, 10000));
    const int ticksAtSecondLookup = ticks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.rows() == 3; }, 20000));
    EXPECT_GE(ticks - ticksAtSecondLookup, 20) << "the window stalled during a slow lookup";

    std::map<std::string, std::vector<std::string>> byName;
    for (int r = 0; r < 3; ++r) {
        byName[rig.row(r)[0]] = rig.row(r);
    }
    const auto endpointsA = rig.c.ui->LISTDE.endpointsOf("tokA");
    const auto endpointsB = rig.c.ui->LISTDE.endpointsOf("tokB");
    ASSERT_EQ(endpointsA.size(), 2u);
    ASSERT_EQ(endpointsB.size(), 1u);
    EXPECT_EQ(byName["Samsung-A52-0"],
              (std::vector<std::string>{"Samsung-A52-0", endpointsA[0], "2026-12-20", "0"}));
    EXPECT_EQ(byName["Samsung-S21-1"],
              (std::vector<std::string>{"Samsung-S21-1", endpointsA[1], "2026-12-21", "1"}));
    EXPECT_EQ(byName["Samsung-M31-2"],
              (std::vector<std::string>{"Samsung-M31-2", endpointsB[0], "2026-12-22", "2"}));

    for (const std::string& endpoint : {endpointsA[0], endpointsA[1], endpointsB[0]}) {
        EXPECT_TRUE(testing::eventually(
            [&] {
                return rig.adb->devicesOutput().find(endpoint + "\tdevice") != std::string::npos;
            },
            std::chrono::milliseconds(20000)))
            << endpoint << " not listed:\n"
            << rig.adb->devicesOutput();
        EXPECT_EQ(rig.adb->run({"-s", endpoint, "shell", "echo", "hi"}), "hi\n");
    }
}

TEST(LoadToken, TwoQuickPressesRunOneAfterTheOtherAndShowEveryPhoneTwice) {
    Rig rig(json{{"tokens",
                  {{"tokA", {{"phones", {phone(0, "A52")}}, {"delay_ms", 300}}},
                   {"tokB", {{"phones", {phone(1, "S21")}}}}}}});
    rig.writeTokens("tokA\ntokB");
    rig.build();
    rig.press();
    rig.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.rows() == 4; }, 20000));
    // Two watchers, each with its own lookups, and the load worker's four in press order.
    ASSERT_TRUE(rig.clock->waitForSleepers(2 + 1));  // two watchers wait 18000 s, the poller 600 s
    const auto all = rig.http->requests();
    const auto loads = rig.lookups("load-worker");
    ASSERT_EQ(loads.size(), 4u);
    EXPECT_EQ(loads[0].body, "t=api-get-maythue&tokensite=tokA");
    EXPECT_EQ(loads[1].body, "t=api-get-maythue&tokensite=tokB");
    EXPECT_EQ(loads[2].body, "t=api-get-maythue&tokensite=tokA");
    EXPECT_EQ(loads[3].body, "t=api-get-maythue&tokensite=tokB");
    std::set<unsigned long> watcherThreads;
    size_t secondWatcherFirst = all.size();
    size_t firstPressLast = 0;
    int loadsSeen = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].threadName == "liveness" && watcherThreads.insert(all[i].threadId).second &&
            watcherThreads.size() == 2) {
            secondWatcherFirst = i;
        }
        if (all[i].threadName == "load-worker" && ++loadsSeen == 2) {
            firstPressLast = i;
        }
    }
    EXPECT_EQ(watcherThreads.size(), 2u);
    EXPECT_GT(secondWatcherFirst, firstPressLast)
        << "the second press began before the first ended";
    std::set<std::string> endpoints;
    std::map<std::string, int> names;
    for (int r = 0; r < 4; ++r) {
        endpoints.insert(rig.row(r)[1]);
        ++names[rig.row(r)[0]];
    }
    EXPECT_EQ(endpoints.size(), 4u);
    EXPECT_EQ(names, (std::map<std::string, int>{{"Samsung-A52-0", 2}, {"Samsung-S21-1", 2}}));
    EXPECT_EQ(rig.c.ui->LISTDE.endpointsOf("tokA").size(), 2u);
}

TEST(LoadToken, ABlankMiddleLineIsLookedUpAsAnEmptyToken) {
    Rig rig(json{{"tokens", {{"tokA", {{"phones", json::array()}}}}}});
    rig.writeTokens("tokA\r\n\r\ntokB\r\n");
    rig.build();
    rig.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.lookups("load-worker").size() == 3; }, 10000));
    const auto loads = rig.lookups("load-worker");
    EXPECT_EQ(loads[0].body, "t=api-get-maythue&tokensite=tokA");
    EXPECT_EQ(loads[1].body, "t=api-get-maythue&tokensite=");
    EXPECT_EQ(loads[2].body, "t=api-get-maythue&tokensite=tokB");
}

TEST(LoadToken, AMissingTokenFileMakesNoLookupAndTheToolGoesOn) {
    Rig rig(json{{"tokens", {{"tokA", {{"phones", {phone(0, "A52")}}}}}}});
    rig.build();
    rig.press();
    std::atomic<bool> pressOver{false};
    rig.c.ui->afterPendingPresses([&] { pressOver = true; });
    ASSERT_TRUE(testing::eventually([&] { return pressOver.load(); }));
    // The press's watcher started, found no file, and waits 18000 s.
    ASSERT_TRUE(testing::eventually([&] {
        const auto waits = rig.clock->pendingWaits();
        return std::count(waits.begin(), waits.end(), seconds(18000)) == 1;
    }));
    EXPECT_TRUE(rig.lookups("load-worker").empty());
    // The next press, with the file in place, is carried out as usual.
    rig.writeTokens("tokA\n");
    rig.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.rows() == 1; }, 20000));
    EXPECT_EQ(rig.lookups("load-worker").size(), 1u);
}

TEST(LivenessWatcher, DisconnectsARevokedTokensPhonesAndLooksValidOnesUpAfterTheirWait) {
    json tokens = {{"tokA", {{"phones", {phone(0, "A52"), phone(1, "S21")}}}},
                   {"tokEmpty", {{"phones", json::array()}}},
                   {"tokGone", {{"mode", "unknown"}}}};
    Rig rig(json{{"tokens", tokens}});
    rig.writeTokens("tokA\ntokEmpty\ntokGone\n");
    rig.build();
    rig.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.rows() == 2; }, 20000));
    const auto endpoints = rig.c.ui->LISTDE.endpointsOf("tokA");
    for (const std::string& endpoint : endpoints) {
        ASSERT_TRUE(testing::eventually(
            [&] {
                return rig.adb->devicesOutput().find(endpoint + "\tdevice") != std::string::npos;
            },
            std::chrono::milliseconds(20000)));
    }
    // First pass: tokA looked up, then the watcher waits 18000 s before tokEmpty.
    auto watcherLookups = [&] { return rig.lookups("liveness").size(); };
    // The watcher is asleep in its 18000 s wait (the clock's other sleepers wait 600 s or 1000 s).
    auto watcherAsleep = [&] {
        return testing::eventually([&] {
            const auto w = rig.clock->pendingWaits();
            return std::count(w.begin(), w.end(), seconds(18000)) == 1;
        });
    };
    ASSERT_TRUE(testing::eventually([&] { return watcherLookups() == 1; }));
    ASSERT_TRUE(watcherAsleep());
    EXPECT_EQ(watcherLookups(), 1u);
    // tokEmpty (No_re) and tokGone (rejected, no endpoints): no disconnect, a wait after each.
    rig.clock->advance(seconds(18000));
    ASSERT_TRUE(testing::eventually([&] { return watcherLookups() == 2; }));
    ASSERT_TRUE(watcherAsleep());
    rig.clock->advance(seconds(18000));
    ASSERT_TRUE(testing::eventually([&] { return watcherLookups() == 3; }));
    ASSERT_TRUE(watcherAsleep());
    for (const std::string& endpoint : endpoints) {
        EXPECT_NE(rig.adb->devicesOutput().find(endpoint + "\tdevice"), std::string::npos);
    }
    // tokA is revoked while everything runs: at its next turn its phones leave adb, with no wait.
    tokens["tokA"]["mode"] = "unknown";
    rig.sim->setScenario(json{{"tokens", tokens}});
    rig.clock->advance(seconds(18000));
    ASSERT_TRUE(testing::eventually([&] { return watcherLookups() >= 4; }));
    EXPECT_TRUE(rig.adb->waitUntilUnlisted(endpoints, std::chrono::milliseconds(20000)))
        << rig.adb->devicesOutput();
    // The next token follows at once: tokEmpty is looked up without an 18000 s wait between.
    ASSERT_TRUE(testing::eventually([&] { return watcherLookups() == 5; }));
    // The registry keeps the endpoints.
    EXPECT_EQ(rig.c.ui->LISTDE.endpointsOf("tokA"), endpoints);
}

TEST(LivenessWatcher, AnOutageOrAMaintenancePageKeepsThePhonesAndARevocationDropsThem) {
    json tokens = {{"tokA", {{"phones", {phone(0, "A52"), phone(1, "S21")}}}}};
    // The tool gives up on an exchange after 4 s here, so that a service that does not answer is
    // met in test time.
    Rig rig(json{{"tokens", tokens}}, 3, std::chrono::seconds(4));
    testing::DiagnosticCapture diagnostics;
    rig.writeTokens("tokA\n");
    rig.build();
    rig.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.rows() == 2; }, 20000));
    const auto endpoints = rig.c.ui->LISTDE.endpointsOf("tokA");
    ASSERT_EQ(endpoints.size(), 2u);
    for (const std::string& endpoint : endpoints) {
        ASSERT_TRUE(testing::eventually([&] { return rig.listedAsDevice(endpoint); },
                                        std::chrono::milliseconds(20000)))
            << rig.adb->devicesOutput();
    }
    ASSERT_TRUE(rig.waitsPending(seconds(18000), 1));

    // Each outage: the service is changed, LOAD TOKEN is pressed again, and the new press's
    // watcher asks about tokA. It gets no answer it can use, so it drops nothing: it writes its
    // line and waits 18000 s as after a valid token, and adb keeps every phone.
    struct Outage {
        const char* name;
        json settings;
        const char* reason;  // the start of the reason in the watcher's line
    };
    const std::vector<Outage> outages = {
        {"maintenance page", {{"mode", "html"}}, "the reply (HTTP "},
        {"no answer in time", {{"delay_ms", 12000}}, "Timeout was reached"},
    };
    long watchers = 1;
    for (const Outage& outage : outages) {
        SCOPED_TRACE(outage.name);
        json changed = tokens;
        changed["tokA"].update(outage.settings);
        rig.sim->setScenario(json{{"tokens", changed}});
        const std::string line = std::string(
                                     "Token check: the service could not be asked about "
                                     "…kA (") +
                                 outage.reason;
        rig.press();
        ++watchers;
        ASSERT_TRUE(rig.pressesDone());
        ASSERT_TRUE(rig.waitsPending(seconds(18000), watchers));
        EXPECT_TRUE(diagnostics.waitForPrefix(line)) << line;
        for (const std::string& endpoint : endpoints) {
            EXPECT_TRUE(rig.listedAsDevice(endpoint)) << endpoint << " not listed:\n"
                                                      << rig.adb->devicesOutput();
        }
        EXPECT_EQ(rig.rows(), 2) << "a press without an answer opened relays";
    }

    // Now the service refuses the token: the next press's watcher drops both phones at once and
    // pauses 600 s (its pass made no wait).
    tokens["tokA"]["mode"] = "unknown";
    rig.sim->setScenario(json{{"tokens", tokens}});
    const auto pauses = [&] {
        const auto w = rig.clock->pendingWaits();
        return std::count(w.begin(), w.end(), seconds(600));
    };
    const long pausesBefore = pauses();
    rig.press();
    ASSERT_TRUE(rig.pressesDone());
    EXPECT_TRUE(rig.adb->waitUntilUnlisted(endpoints, std::chrono::milliseconds(20000)))
        << rig.adb->devicesOutput();
    EXPECT_TRUE(rig.waitsPending(seconds(600), pausesBefore + 1));
    EXPECT_EQ(rig.c.ui->LISTDE.endpointsOf("tokA"), endpoints);
}

TEST(LoadToken, AByteOrderMarkIsNoPartOfTheFirstToken) {
    Rig rig(json{{"tokens", {{"tokA", {{"phones", {phone(0, "A52")}}}}}}});
    rig.writeTokens("\xEF\xBB\xBFtokA\r\n");
    rig.build();
    rig.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.rows() == 1; }, 20000));
    const auto loads = rig.lookups("load-worker");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].body, "t=api-get-maythue&tokensite=tokA");
    EXPECT_EQ(rig.c.ui->LISTDE.endpointsOf("tokA").size(), 1u);
}

TEST(LivenessWatcher, AMissingTokenFileIsReadAgainAfterItsWait) {
    Rig rig(json{{"tokens", {{"tokA", {{"phones", json::array()}}}}}});
    rig.build();
    rig.press();
    ASSERT_TRUE(testing::eventually([&] {
        const auto w = rig.clock->pendingWaits();
        return std::count(w.begin(), w.end(), seconds(18000)) == 1;
    }));
    rig.writeTokens("tokA\n");
    rig.clock->advance(seconds(18000));
    ASSERT_TRUE(testing::eventually([&] { return rig.lookups("liveness").size() == 1; }));
}

// "ĐÓNG TOOL" whose self-kill ends adb but not the tool (it runs under another name): the window
// stays, says so, and the next "LOAD TOKEN" gets its phones into adb again.
TEST(Close, AToolThatOutlivesItsCloseConnectsAgain) {
    Rig rig(json{{"tokens", {{"tokA", {{"phones", {phone(0, "A52")}}}}}}});
    const std::string kill = testing::folderOf(*rig.env) + "/kill-by-name";
    std::ofstream(kill) << "#!/bin/sh\nif [ \"$1\" = adb ]; then exec '" << rig.adb->systemAdb()
                        << "' -P " << rig.adb->port() << " kill-server; fi\n";
    ::chmod(kill.c_str(), 0755);
    rig.env->killCommand = {kill, {}, {}};
    rig.env->adbImageName = "adb";
    rig.env->toolImageName = "kavori-elsewhere";
    rig.writeTokens("tokA\n");
    rig.build();
    rig.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.rows() == 1; }, 20000));
    const std::string first = rig.row(0)[1];
    ASSERT_TRUE(testing::eventually([&] { return rig.listedAsDevice(first); }, seconds(20)));

    testing::DiagnosticCapture capture;
    QTest::mouseClick(rig.c.ui->pushButton_37, Qt::LeftButton);
    ASSERT_TRUE(capture.waitFor(
        [](const std::string& line) { return line == "ĐÓNG TOOL: the tool could not end itself"; },
        seconds(40)));
    // adb's kill-server answers before its server has closed its port.
    EXPECT_TRUE(testing::eventually([&] { return !testing::acceptsConnections(rig.adb->port()); },
                                    seconds(5)))
        << "adb was not ended";

    rig.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.rows() == 2; }, 20000));
    const std::string second = rig.c.ui->LISTDE.endpointsOf("tokA").at(1);
    EXPECT_TRUE(testing::eventually([&] { return rig.listedAsDevice(second); }, seconds(20)))
        << rig.adb->devicesOutput();
}

}  // namespace
}  // namespace kavori
