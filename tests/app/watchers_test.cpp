// The announcement poller and the expiry watcher against kavori-sim's service, on the test clock.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <fstream>

#include "app_rig.h"
#include "base/threads.h"
#include "diagnostic_capture.h"
#include "fake_program.h"
#include "open_watch.h"
#include "service/curl_transport.h"
#include "service/token_file.h"
#include "sim_fixture.h"
#include "watchers/expiry_watcher.h"

namespace kavori {
namespace {

using std::chrono::seconds;
using testing::ManualClock;
using Waits = std::vector<std::chrono::milliseconds>;
using nlohmann::json;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A controller started without a token file: its expiry watcher's read fails at once, and it
// reads the file again 3, 6 and 9 s after that failure, then ends. Moves the clock through those
// rereads; the file must stay away meanwhile. False when a reread's wait did not come.
bool letTheExpiryWatcherEnd(ManualClock& clock) {
    int threads = 0;
    for (int reread = 0; reread < 3; ++reread) {
        if (!testing::eventually([&] {
                const auto w = clock.pendingWaits();
                return std::count(w.begin(), w.end(), seconds(3)) == 1;
            })) {
            return false;
        }
        threads = runningDetachedThreads();
        clock.advance(seconds(3));
    }
    // Its last read comes after the wake-up: only once its thread is gone has it failed, so a
    // token file written from now on is not read by it.
    return testing::eventually([&] { return runningDetachedThreads() == threads - 1; });
}

struct WatcherRig {
    std::shared_ptr<testing::SimProcess> sim;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Environment> env = testing::quietEnvironment(clock);

    explicit WatcherRig(const json& scenario) : sim(testing::SimProcess::start(scenario)) {
        env->http = makeCurlTransport();
        env->serviceBaseUrl = sim->baseUrl();
    }
};

TEST(AnnouncementPoller, ShowsTheAnnouncementAndRetriesSoonerAfterAFailure) {
    const std::string first = "Bảo trì lúc <b>22h</b>";
    WatcherRig rig(json{{"announcement", first}});
    testing::DiagnosticCapture diagnostics;
    testing::Controller c = testing::makeController(rig.env);
    // The token file is missing: once its rereads are over, the expiry watcher is gone and the
    // poller waits alone (its 600 s run from the start, 9 s of them gone).
    ASSERT_TRUE(letTheExpiryWatcherEnd(*rig.clock));

    ASSERT_TRUE(
        QTest::qWaitFor([&] { return c.ui->label->text() == QString::fromStdString(first); }));
    EXPECT_TRUE(diagnostics.waitFor([&](const std::string& line) { return line == first; }));
    EXPECT_EQ(c.ui->label->textFormat(), Qt::AutoText);
    ASSERT_TRUE(rig.clock->waitForSleepers(1));
    EXPECT_EQ(rig.clock->pendingWaits(), Waits{seconds(600)});

    // The service fails: "Lỗi", an empty label, and the next try after 100 s.
    rig.sim->setScenario(json{{"announcement", first}, {"announcement_mode", "not_json"}});
    rig.clock->advance(seconds(600));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->label->text().isEmpty(); }));
    EXPECT_TRUE(diagnostics.waitFor([](const std::string& line) { return line == "Lỗi"; }));
    ASSERT_TRUE(rig.clock->waitForSleepers(1));
    EXPECT_EQ(rig.clock->pendingWaits(), Waits{seconds(100)});

    // Other failures look the same to the user.
    for (const char* mode : {"no_data", "html", "not_object", "empty"}) {
        rig.sim->setScenario(json{{"announcement", first}, {"announcement_mode", mode}});
        rig.clock->advance(seconds(100));
        ASSERT_TRUE(rig.clock->waitForSleepers(1));
        EXPECT_EQ(rig.clock->pendingWaits(), Waits{seconds(100)}) << mode;
        EXPECT_TRUE(c.ui->label->text().isEmpty()) << mode;
    }

    // Recovered: the new text, and 600 s again. A number is shown by its text.
    rig.sim->setScenario(json{{"announcement", 2.50}});
    rig.clock->advance(seconds(100));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->label->text() == "2.5"; }));
    ASSERT_TRUE(rig.clock->waitForSleepers(1));
    EXPECT_EQ(rig.clock->pendingWaits(), Waits{seconds(600)});
}

// The announcement's diagnostic line, from a reply over real HTTP: ESC, BEL, CR, LF and DEL are
// written escaped, in the one line, and the label still gets the text as it came.
TEST(AnnouncementPoller, ControlsFromTheServiceReachTheOutputEscaped) {
    const std::string text = "Bảo\x1b[31m trì\x07\r\nGIẢ: dòng\x7f";
    WatcherRig rig(json{{"announcement", text}});
    testing::DiagnosticCapture diagnostics;
    testing::Controller c = testing::makeController(rig.env);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return c.ui->label->text() == QString::fromStdString(text); }));
    EXPECT_TRUE(diagnostics.waitFor([](const std::string& line) {
        return line == "Bảo\\x1b[31m trì\\x07\\x0d\\x0aGIẢ: dòng\\x7f";
    }));
    for (const std::string& line : diagnostics.lines()) {
        EXPECT_EQ(line.find_first_of("\x1b\x07\r\n\x7f"), std::string::npos) << line;
    }
}

TEST(AnnouncementLabel, TheToolOpensNoFileThatTheAnnouncementNames) {
    const std::string folder = testing::makeTempFolder("kavori-announced-");
    const std::string image = folder + "/x.png";
    writeFile(image, "not a picture");
    testing::OpenWatch watch;
    ASSERT_TRUE(watch.watch(image));
    const std::string text = "<b>Bảo trì</b> lúc 22h<img src=\"file://" + image + "\">";
    WatcherRig rig(json{{"announcement", text}});
    testing::Controller c = testing::makeController(rig.env);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->label->text().contains("Bảo trì"); }));
    c.ui->label->grab();
    QTest::mouseMove(c.ui->label, QPoint(5, 5));
    QCoreApplication::processEvents();
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
    EXPECT_FALSE(c.ui->label->text().contains("x.png"));
}

TEST(AnnouncementLabel, ALongTextIsCutAtTheWindowsEdgeAndLeavesTheWindowsSizeAlone) {
    std::string text;
    while (text.size() < 2000) {
        text += "Thông báo dài ";  // wider than any screen, in Vietnamese letters
    }
    WatcherRig rig(json{{"announcement", text}});
    testing::Controller c = testing::makeController(rig.env);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window));
    const QSize before = c.window->size();
    EXPECT_EQ(before, QSize(750, 300));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return c.ui->label->text() == QString::fromStdString(text); }));
    c.ui->label_2->setText(QString::fromStdString(text));  // the other label, as its watcher would
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // layouts take the texts
    EXPECT_EQ(c.window->size(), before);
    EXPECT_LE(c.window->minimumSizeHint().width(), before.width());
    EXPECT_EQ(c.ui->label->toolTip(), QString::fromStdString(text));
    EXPECT_LE(c.ui->label->width(), before.width());
}

// Runs one expiry pass for a token file and returns what the label was set to, in order.
struct ExpiryPass {
    std::shared_ptr<std::vector<std::string>> labels = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    void start(const std::string& baseUrl, const std::string& tokenFile) {
        auto http = makeCurlTransport();
        startDetached("expiry-test", [=, labels = labels, mutex = mutex, clock = clock] {
            runExpiryWatcher(
                *http, baseUrl, [tokenFile] { return readTokens(tokenFile); }, *clock,
                [=](const std::string& text) {
                    std::lock_guard<std::mutex> lock(*mutex);
                    labels->push_back(text);
                });
        });
    }
    std::vector<std::string> labelsSoFar() const {
        std::lock_guard<std::mutex> lock(*mutex);
        return *labels;
    }
};

TEST(ExpiryWatcher, DaysLeftValuesGiveTheirMessages) {
    const struct {
        json days;
        const char* label;  // nullptr: the label is left unchanged
    } cases[] = {
        {-3, "[…wxyz:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        {"1-2", "[…wxyz:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        {2, "[…wxyz:SẮP HẾT HẠN, CÒN 2 NGÀY]"},
        {"2", "[…wxyz:SẮP HẾT HẠN, CÒN 2 NGÀY]"},
        {3, nullptr},
        {0, "[…wxyz:SẮP HẾT HẠN, CÒN 0 NGÀY]"},
        {1.5, "[…wxyz:SẮP HẾT HẠN, CÒN 1.5 NGÀY]"},
        {"1.5", nullptr},
        {" 2 ", "[…wxyz:SẮP HẾT HẠN, CÒN  2  NGÀY]"},
        {"+1", "[…wxyz:SẮP HẾT HẠN, CÒN +1 NGÀY]"},
        {true, "[…wxyz:SẮP HẾT HẠN, CÒN true NGÀY]"},
        {nullptr, nullptr},
    };
    json tokens = json::object();
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(cases); ++i) {
        names.push_back("abcd" + std::to_string(1000 + i) + "wxyz");
        tokens[names.back()] = {{"days_left", cases[i].days}, {"days_status", "ok"}};
    }
    // The status element missing makes the reply unusable as well.
    tokens["abcd999wxyz"] = {{"days_left", 1}, {"days_omit_status", true}};
    auto sim = testing::SimProcess::start(json{{"tokens", tokens}});
    const std::string folder = testing::makeTempFolder("kavori-expiry-");

    auto run = [&](const std::string& token) {
        const std::string file = folder + "/" + token + ".txt";
        writeFile(file, token + "\n");
        ExpiryPass pass;
        pass.start(sim->baseUrl(), file);
        EXPECT_TRUE(pass.clock->waitForSleepers(1));
        EXPECT_EQ(pass.clock->pendingWaits(), Waits{seconds(1000)});
        return pass.labelsSoFar();
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The masked token is the same for every case: "abcd" + 4 digits + "wxyz".
        const auto labels = run(names[i]);
        if (cases[i].label == nullptr) {
            EXPECT_TRUE(labels.empty()) << cases[i].days.dump();
        } else {
            EXPECT_EQ(labels, std::vector<std::string>{cases[i].label}) << cases[i].days.dump();
        }
    }
    EXPECT_TRUE(run("abcd999wxyz").empty());
    // The line break is not sent: the service saw the bare token, form-encoded.
    bool sawBareToken = false;
    for (const json& entry : sim->logEntries()) {
        if (entry.value("token", json()) == json("abcd1000wxyz")) {
            sawBareToken = true;
        }
    }
    EXPECT_TRUE(sawBareToken);
}

TEST(ExpiryWatcher, TheLastWarnedTokenOfAPassWinsAndAWarningOutlivesTheExtension) {
    // tokens: "soon1aaaaa" 1 day, "later1aaaa" 10 days, "soon2bbbbb" 1 day.
    json tokens = {{"soon1aaaaa", {{"days_left", 1}, {"days_status", "ok"}}},
                   {"later1aaaa", {{"days_left", 10}, {"days_status", "ok"}}},
                   {"soon2bbbbb", {{"days_left", 1}, {"days_status", "ok"}}}};
    WatcherRig rig(json{{"announcement", "x"}, {"tokens", tokens}});
    const std::string soon1 = "[…aa:SẮP HẾT HẠN, CÒN 1 NGÀY]";
    const std::string soon2 = "[…bb:SẮP HẾT HẠN, CÒN 1 NGÀY]";
    const struct {
        const char* file;
        std::string label;
    } passes[] = {
        {"soon1aaaaa\nlater1aaaa\n", soon1},      // 1 day first, 10 days second
        {"later1aaaa\nsoon1aaaaa", soon1},        // the other order, no final line break
        {"soon1aaaaa\r\nsoon2bbbbb\r\n", soon2},  // both 1 day: the second one shows
    };
    for (const auto& pass : passes) {
        ExpiryPass run;
        const std::string file = testing::makeTempFolder("kavori-expiry2-") + "/token.txt";
        writeFile(file, pass.file);
        run.start(rig.sim->baseUrl(), file);
        ASSERT_TRUE(run.clock->waitForSleepers(1));
        const auto labels = run.labelsSoFar();
        ASSERT_FALSE(labels.empty()) << pass.file;
        EXPECT_EQ(labels.back(), pass.label) << pass.file;
    }

    // Through the window: the warning reaches label_2 and stays after the rental is extended.
    writeFile(rig.env->tokenFile, "soon1aaaaa\n");
    testing::Controller c = testing::makeController(rig.env);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return c.ui->label_2->text() == QString::fromStdString(soon1); }));
    ASSERT_TRUE(testing::eventually([&] {  // the first pass is over: the watcher waits 1000 s
        const auto w = rig.clock->pendingWaits();
        return std::count(w.begin(), w.end(), seconds(1000)) == 1;
    }));
    tokens["soon1aaaaa"]["days_left"] = 30;
    rig.sim->setScenario(json{{"announcement", "x"}, {"tokens", tokens}});
    const size_t before = rig.sim->logEntries().size();
    rig.clock->advance(seconds(1000));
    ASSERT_TRUE(rig.sim->waitForLogCount(before + 1, std::chrono::milliseconds(10000)));
    ASSERT_TRUE(testing::eventually([&] {  // the second pass is over
        const auto w = rig.clock->pendingWaits();
        return std::count(w.begin(), w.end(), seconds(1000)) == 1;
    }));
    QTest::qWait(0);
    EXPECT_EQ(c.ui->label_2->text(), QString::fromStdString(soon1));
}

TEST(ExpiryWatcher, ATokenFileStillMissingAfterItsRereadsEndsItForGoodWhileThePollerGoesOn) {
    WatcherRig rig(json{{"announcement", "still here"},
                        {"tokens", {{"soon1aaaaa", {{"days_left", 1}, {"days_status", "ok"}}}}}});
    testing::Controller c = testing::makeController(rig.env);  // no token file yet
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->label->text() == "still here"; }));
    ASSERT_TRUE(letTheExpiryWatcherEnd(*rig.clock));
    ASSERT_TRUE(rig.clock->waitForSleepers(1));
    EXPECT_EQ(rig.clock->pendingWaits(), Waits{seconds(600)});  // the poller alone
    writeFile(rig.env->tokenFile, "soon1aaaaa\n");
    for (int i = 0; i < 3; ++i) {
        rig.clock->advance(seconds(1000));
        ASSERT_TRUE(rig.clock->waitForSleepers(1));
        EXPECT_EQ(rig.clock->pendingWaits(), Waits{seconds(600)});
    }
    EXPECT_TRUE(c.ui->label_2->text().isEmpty());
    for (const json& entry : rig.sim->logEntries()) {
        EXPECT_NE(entry.value("action", ""), "api-get-ngay");
    }
    // The expiry watcher waited 3 s three times and never made a pass of its own.
    const auto waits = rig.clock->history();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), seconds(3)), 3);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), seconds(1000)), 0);
}

TEST(ExpiryWatcher, ATokenFileBackWithinTheRereadsIsReadAndWarnsAsUsual) {
    // An editor that saves by deleting the file and renaming its new copy into place: the
    // watcher's first read finds no file, a reread finds the new one.
    WatcherRig rig(json{{"announcement", "x"},
                        {"tokens", {{"soon1aaaaa", {{"days_left", 1}, {"days_status", "ok"}}}}}});
    testing::Controller c = testing::makeController(rig.env);  // no token file yet
    const auto rereadPending = [&] {
        return testing::eventually([&] {
            const auto w = rig.clock->pendingWaits();
            return std::count(w.begin(), w.end(), seconds(3)) == 1;
        });
    };
    ASSERT_TRUE(rereadPending());  // the read at start failed
    rig.clock->advance(seconds(3));
    ASSERT_TRUE(rereadPending());  // so did the one 3 s later
    writeFile(rig.env->tokenFile, "soon1aaaaa\n");
    rig.clock->advance(seconds(3));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return c.ui->label_2->text() == "[…aa:SẮP HẾT HẠN, CÒN 1 NGÀY]"; }));
    // The pass is over: the usual 1000 s follow, and the service was asked once.
    ASSERT_TRUE(testing::eventually([&] {
        const auto w = rig.clock->pendingWaits();
        return std::count(w.begin(), w.end(), seconds(1000)) == 1;
    }));
    int asked = 0;
    for (const json& entry : rig.sim->logEntries()) {
        asked += entry.value("action", "") == "api-get-ngay";
    }
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace kavori
