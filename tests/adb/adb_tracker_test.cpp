// Following adb's device list: the tracker against a host-protocol server scripted by the test on
// a loopback port of its own, and against the real adb on a private port with a kavori-sim phone.
// The pauses between tries run on a manual clock.
#include "adb/adb_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "adb_server.h"
#include "diagnostic_capture.h"
#include "long_listing_cases.h"
#include "manual_clock.h"
#include "net/socket.h"
#include "scripted_host_server.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using Devices = std::vector<TrackedDevice>;

// One report of the tracker, as a session would receive it.
struct Event {
    enum class Kind { Answered, List, Lost, Corrupt };
    Kind kind;
    int version = 0;
    Devices devices;
};

Event answered(int version) {
    return {Event::Kind::Answered, version, {}};
}
Event list(Devices devices) {
    return {Event::Kind::List, 0, std::move(devices)};
}
Event lost() {
    return {Event::Kind::Lost, 0, {}};
}
Event corrupt() {
    return {Event::Kind::Corrupt, 0, {}};
}

bool operator==(const Event& a, const Event& b) {
    return a.kind == b.kind && a.version == b.version && a.devices == b.devices;
}

void PrintTo(const Event& event, std::ostream* out) {
    switch (event.kind) {
        case Event::Kind::Answered:
            *out << "answered(" << event.version << ")";
            return;
        case Event::Kind::Lost:
            *out << "lost";
            return;
        case Event::Kind::Corrupt:
            *out << "corrupt";
            return;
        case Event::Kind::List:
            *out << "list(";
            for (const auto& device : event.devices) {
                *out << "[" << device.serial << " " << device.state << "]";
            }
            *out << ")";
            return;
    }
}

// Notes every report. Held by shared_ptr in the callbacks: a tracker's thread may outlive a test.
class Recorder {
  public:
    static AdbTrackerCallbacks callbacksOf(const std::shared_ptr<Recorder>& recorder) {
        AdbTrackerCallbacks callbacks;
        callbacks.serverAnswered = [recorder](int version) { recorder->add(answered(version)); };
        callbacks.listChanged = [recorder](Devices devices) {
            recorder->add(list(std::move(devices)));
        };
        callbacks.serverLost = [recorder] { recorder->add(lost()); };
        callbacks.listCorrupt = [recorder] { recorder->add(corrupt()); };
        return callbacks;
    }

    // Runs on the tracker's thread, inside each callback, after the event is noted.
    void setHook(std::function<void(const Event&)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Blocks until `match` holds for the events, or `timeout` passes.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& match,
                 std::chrono::milliseconds timeout = 20s) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_added.wait_for(lock, timeout, [&] { return match(m_events); });
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 20s) const {
        return waitFor([&](const std::vector<Event>& events) { return events.size() >= count; },
                       timeout);
    }

  private:
    void add(Event event) {
        std::function<void(const Event&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
            hook = m_hook;
            m_added.notify_all();
        }
        if (hook) {
            hook(event);
        }
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_added;
    std::vector<Event> m_events;               // guarded by m_mutex
    std::function<void(const Event&)> m_hook;  // guarded by m_mutex
};

using testing::endsWithin;
using testing::ScriptedServer;
using testing::send;

struct Rig {
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    ScriptedServer server;
    std::shared_ptr<AdbTracker> tracker =
        std::make_shared<AdbTracker>(server.port(), clock, Recorder::callbacksOf(recorder));

    // Waits until the tracker pauses before its next try and checks the pause.
    void expectPause(std::chrono::milliseconds pause = AdbTracker::kRetryPause) {
        ASSERT_TRUE(clock->waitForSleepers(1));
        EXPECT_EQ(clock->pendingWaits(), std::vector<std::chrono::milliseconds>{pause});
    }
    // The same, then ends the pause: the tracker tries again.
    void expectPauseThenRetry(std::chrono::milliseconds pause = AdbTracker::kRetryPause) {
        expectPause(pause);
        clock->advanceToNextWait();
    }
};

TEST(AdbTracker, ReportsEachFrameThenTheLossAndFindsTheServerAgainAfterRefusalsAndFails) {
    Rig rig;
    ASSERT_TRUE(rig.tracker->start());

    rig.server.serveVersion("OKAY00040029");
    Socket tracking = rig.server.serveTracking();
    send(tracking, "0016127.0.0.1:5555\tdevice\n");
    ASSERT_TRUE(rig.recorder->waitForCount(2));
    send(tracking, "0000");
    ASSERT_TRUE(rig.recorder->waitForCount(3));
    // One frame in two writes, cut inside its length.
    send(tracking, "00");
    send(tracking, "32127.0.0.1:5555\toffline\nemulator-5554\tunauthorized\n");
    ASSERT_TRUE(rig.recorder->waitForCount(4));
    // Two lists that arrive at once: only the newer one tells how things stand.
    send(tracking,
         "0000"
         "0016127.0.0.1:5555\tdevice\n");
    ASSERT_TRUE(rig.recorder->waitForCount(5));
    EXPECT_TRUE(rig.clock->history().empty()) << "no pause while a server answers";

    // The server goes away: the loss is reported once, and connects are refused at each try,
    // which come quickly after a loss.
    tracking.close();
    rig.server.close();
    ASSERT_TRUE(rig.recorder->waitForCount(6));
    const auto quick = AdbTracker::kQuickRetryPause;
    for (int i = 0; i < 3; ++i) {
        rig.expectPauseThenRetry(quick);
    }

    // A server that refuses host:version, then one that refuses host:track-devices: no report.
    rig.expectPause(quick);
    rig.server.listen();
    rig.clock->advanceToNextWait();
    rig.server.serveVersion("FAIL0014unknown host service");
    rig.expectPauseThenRetry(quick);
    rig.server.serveVersion("OKAY0004001f");
    send(rig.server.expectRequest("host:track-devices"), "FAIL0007no, not");
    rig.expectPauseThenRetry(quick);
    // A version that is not hex, too.
    rig.server.serveVersion("OKAY0004v1.0");
    rig.expectPauseThenRetry(quick);
    EXPECT_EQ(rig.recorder->events().size(), 6u);

    rig.server.serveVersion("OKAY0004001f");
    tracking = rig.server.serveTracking();
    send(tracking, "0000");
    ASSERT_TRUE(rig.recorder->waitForCount(8));

    const std::vector<Event> expected{
        answered(41),
        list({{"127.0.0.1:5555", "device"}}),
        list({}),
        list({{"127.0.0.1:5555", "offline"}, {"emulator-5554", "unauthorized"}}),
        list({{"127.0.0.1:5555", "device"}}),
        lost(),
        answered(31),
        list({}),
    };
    EXPECT_EQ(rig.recorder->events(), expected);

    rig.tracker->stop();
    EXPECT_TRUE(endsWithin(tracking)) << "stop() shuts the tracking connection down";
    EXPECT_FALSE(rig.server.connectionWithin(200ms));
    EXPECT_EQ(rig.recorder->events(), expected) << "no loss reported for a stop";
}

TEST(AdbTracker, ListsInQuickSuccessionAreTakenInTogetherAndTheNewestIsAlwaysHandedOn) {
    Rig rig;
    ASSERT_TRUE(rig.tracker->start());
    rig.server.serveVersion("OKAY00040029");
    Socket tracking = rig.server.serveTracking();
    ASSERT_TRUE(rig.recorder->waitForCount(1));

    // A server being filled: a whole list at every change, a fifth of a millisecond apart.
    constexpr int kLists = 20;
    const auto onlyPhone = [](int i) {
        return Devices{{"127.0.0.1:" + std::to_string(5500 + i), "device"}};
    };
    for (int i = 0; i < kLists; ++i) {
        send(tracking, "0016" + onlyPhone(i).front().serial + "\tdevice\n");
        std::this_thread::sleep_for(200us);
    }
    const auto newestIs = [](const Event& newest) {
        return [newest](const std::vector<Event>& events) {
            return !events.empty() && events.back() == newest;
        };
    };
    ASSERT_TRUE(rig.recorder->waitFor(newestIs(list(onlyPhone(kLists - 1))), 20s));
    const std::size_t handedOn = rig.recorder->events().size() - 1;
    EXPECT_LT(handedOn, static_cast<std::size_t>(kLists))
        << "lists that came within a gathering are handed on as their newest";
    EXPECT_TRUE(rig.clock->history().empty()) << "the gathering is not a pause of the clock's";

    // After a quiet spell a single change still comes through on its own.
    std::this_thread::sleep_for(20ms);
    send(tracking, "0000");
    ASSERT_TRUE(rig.recorder->waitFor(newestIs(list({})), 20s));
    EXPECT_EQ(rig.recorder->events().size(), handedOn + 2);

    rig.tracker->stop();
    EXPECT_TRUE(endsWithin(tracking));
}

TEST(AdbTracker, AFrameThatIsNotADeviceListLosesTheServer) {
    const struct {
        const char* what;
        std::string bytes;
        bool serverCloses;  // false: the tracker must drop the connection itself
    } cases[] = {
        {"a line without a tab", "000anot a list", false},
        {"a length that is not hex", "zzzz", false},
        {"a second status", "OKAY", false},
        {"the connection ends inside a frame", "0016127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(rig.tracker->start());
        rig.server.serveVersion("OKAY00040029");
        Socket tracking = rig.server.serveTracking();
        send(tracking, c.bytes);
        if (c.serverCloses) {
            tracking.close();
        } else {
            EXPECT_TRUE(endsWithin(tracking)) << "the tracker drops the connection";
        }
        ASSERT_TRUE(rig.recorder->waitForCount(2));
        EXPECT_EQ(rig.recorder->events(), (std::vector<Event>{answered(41), lost()}));
        rig.expectPauseThenRetry(AdbTracker::kQuickRetryPause);
        rig.tracker->stop();
    }
}

// After a lost server the tracker looks again every 10 ms for 200 tries (a restarted server is
// followed at once), then every second again; a server that was never there is looked for every
// second from the start.
TEST(AdbTracker, AfterALossItLooksAgainQuicklyForTwoSecondsThenEverySecond) {
    Rig rig;
    ASSERT_TRUE(rig.tracker->start());
    rig.server.serveVersion("OKAY00040029");
    Socket tracking = rig.server.serveTracking();
    send(tracking, "0000");
    ASSERT_TRUE(rig.recorder->waitForCount(2));
    tracking.close();
    rig.server.close();
    ASSERT_TRUE(rig.recorder->waitForCount(3));
    for (int i = 0; i < AdbTracker::kQuickRetries; ++i) {
        rig.expectPauseThenRetry(AdbTracker::kQuickRetryPause);
    }
    rig.expectPauseThenRetry(AdbTracker::kRetryPause);
    rig.expectPause(AdbTracker::kRetryPause);
    rig.tracker->stop();

    Rig never;
    never.server.close();
    ASSERT_TRUE(never.tracker->start());
    never.expectPause(AdbTracker::kRetryPause);
    never.tracker->stop();
}

// A host:track-devices frame as adb writes it ("%04x"): past 65535 bytes its length has 5 digits.
std::string adbFrame(const std::string& payload) {
    return testing::adbLength(payload.size()) + payload;
}

// `count` device lines, as host:track-devices lists them.
std::string deviceLines(int count) {
    std::string lines;
    for (int index = 0; index < count; ++index) {
        lines += "127.0.0.1:" + std::to_string(30000 + index) + "\tdevice\n";
    }
    return lines;
}

// Lines of the tracker that say a list came cut short.
std::vector<std::string> cutShortLines(const testing::DiagnosticCapture& capture) {
    std::vector<std::string> lines;
    for (const std::string& line : capture.lines()) {
        if (line.rfind("adb tracker: the adb server on port ", 0) == 0 &&
            line.find(" sent a device list cut short (") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Some 3,000 devices: the frame's length takes 5 hex digits. The piece a client reads with 4 is no
// list and the server is not lost: the tracker says so in one line (not again while the list stays
// too long), tracks afresh after its pause and reports the next whole list, with no second
// serverAnswered.
TEST(AdbTracker, AListPastFourHexDigitsIsCorruptNotALostServer) {
    Rig rig;
    testing::DiagnosticCapture capture;
    ASSERT_TRUE(rig.tracker->start());
    rig.server.serveVersion("OKAY00040029");
    Socket tracking = rig.server.serveTracking();
    const std::string frame = adbFrame(deviceLines(3000));
    ASSERT_EQ(frame.substr(0, 5), "10d88");  // 69000 bytes
    // The cut frame on the tracking connection, which the tracker drops (perhaps before the
    // last bytes are sent).
    const auto sendCut = [&](Socket& tracking) {
        try {
            send(tracking, frame);
        } catch (const SocketError&) {
        }
        EXPECT_TRUE(endsWithin(tracking)) << "the tracker drops the connection";
    };
    sendCut(tracking);
    ASSERT_TRUE(rig.recorder->waitForCount(2));
    rig.expectPauseThenRetry();

    // Asked afresh, the server sends the same list cut short: reported, but no second line.
    rig.server.serveVersion("OKAY00040029");
    tracking = rig.server.serveTracking();
    sendCut(tracking);
    ASSERT_TRUE(rig.recorder->waitForCount(3));
    rig.expectPauseThenRetry();

    // Then its version and the list, now short enough.
    rig.server.serveVersion("OKAY00040029");
    tracking = rig.server.serveTracking();
    send(tracking, adbFrame(deviceLines(2)));
    ASSERT_TRUE(rig.recorder->waitForCount(4));
    EXPECT_EQ(
        rig.recorder->events(),
        (std::vector<Event>{answered(41), corrupt(), corrupt(),
                            list({{"127.0.0.1:30000", "device"}, {"127.0.0.1:30001", "device"}})}));
    ASSERT_TRUE(capture.waitForPrefix("adb tracker: the adb server on port "));
    const auto lines = cutShortLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("port " + std::to_string(rig.server.port()) + " "), std::string::npos);
    EXPECT_NE(
        lines[0].find("a frame of " + std::to_string(std::stoul(frame.substr(0, 4), nullptr, 16)) +
                      " bytes that ends inside a line"),
        std::string::npos)
        << lines[0];

    // After a whole list, a list cut short is told again.
    sendCut(tracking);
    ASSERT_TRUE(rig.recorder->waitForCount(5));
    EXPECT_EQ(rig.recorder->events().back(), corrupt());
    EXPECT_TRUE(testing::eventually([&] { return cutShortLines(capture).size() == 2u; }));
    rig.expectPauseThenRetry();

    // When the server does go away, its loss is reported as ever.
    rig.server.serveVersion("OKAY00040029");
    tracking = rig.server.serveTracking();
    tracking.close();
    ASSERT_TRUE(rig.recorder->waitForCount(6));
    EXPECT_EQ(rig.recorder->events().back(), lost());
    rig.tracker->stop();
}

// The rule, each way: a frame that begins as a device list and ends inside a line, or that is
// followed by bytes that are not a length prefix (at once or later).
TEST(AdbTracker, AListCutShortIsCorruptByEitherPartOfTheRule) {
    const struct {
        const char* what;
        std::string first;   // sent at once
        std::string second;  // sent once `first` has been reported, when not empty
        std::vector<Event> expected;
    } cases[] = {
        {"the frame ends inside a line",
         "0020127.0.0.1:5555\tdevice\n127.0.0.1:55",
         "",
         {answered(41), corrupt()}},
        {"the frame begins with the fifth digit and ends inside a line",
         "0021d127.0.0.1:5555\tdevice\n127.0.0.1:55",
         "",
         {answered(41), corrupt()}},
        {"the frame ends at a line feed and the rest of the list follows it",
         "0016127.0.0.1:5555\tdevice\n127.0.0.1:5556\tdevice\n",
         "",
         {answered(41), corrupt()}},
        {"the rest of the list comes after a frame reported",
         "0016127.0.0.1:5555\tdevice\n",
         "127.0.0.1:5556\tdevice\n",
         {answered(41), list({{"127.0.0.1:5555", "device"}}), corrupt()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        testing::DiagnosticCapture capture;
        ASSERT_TRUE(rig.tracker->start());
        rig.server.serveVersion("OKAY00040029");
        Socket tracking = rig.server.serveTracking();
        send(tracking, c.first);
        if (!c.second.empty()) {
            ASSERT_TRUE(rig.recorder->waitForCount(2));
            send(tracking, c.second);
        }
        EXPECT_TRUE(endsWithin(tracking)) << "the tracker drops the connection";
        ASSERT_TRUE(rig.recorder->waitForCount(c.expected.size()));
        EXPECT_EQ(rig.recorder->events(), c.expected);
        rig.expectPauseThenRetry();
        rig.server.serveVersion("OKAY00040029");
        tracking = rig.server.serveTracking();
        send(tracking, "0000");
        ASSERT_TRUE(rig.recorder->waitForCount(c.expected.size() + 1));
        EXPECT_EQ(rig.recorder->events().back(), list({})) << "no second serverAnswered";
        EXPECT_TRUE(capture.waitForPrefix("adb tracker: the adb server on port "));
        EXPECT_EQ(cutShortLines(capture).size(), 1u);
        rig.tracker->stop();
    }
}

// After a corrupt list the server was not reported lost; when the next try finds it gone, or one
// of another version in its place, or one that does not take host:track-devices, it is lost then.
TEST(AdbTracker, AfterACorruptListAServerGoneOrChangedIsLostThen) {
    const std::string cut = "0020127.0.0.1:5555\tdevice\n127.0.0.1:55";
    {
        SCOPED_TRACE("gone");
        Rig rig;
        ASSERT_TRUE(rig.tracker->start());
        rig.server.serveVersion("OKAY00040029");
        send(rig.server.serveTracking(), cut);
        ASSERT_TRUE(rig.recorder->waitForCount(2));
        rig.server.close();
        rig.expectPauseThenRetry();
        ASSERT_TRUE(rig.recorder->waitForCount(3));
        EXPECT_EQ(rig.recorder->events(), (std::vector<Event>{answered(41), corrupt(), lost()}));
        rig.expectPause(AdbTracker::kQuickRetryPause);
        rig.tracker->stop();
    }
    {
        SCOPED_TRACE("another version");
        Rig rig;
        ASSERT_TRUE(rig.tracker->start());
        rig.server.serveVersion("OKAY00040029");
        send(rig.server.serveTracking(), cut);
        ASSERT_TRUE(rig.recorder->waitForCount(2));
        rig.expectPauseThenRetry();
        rig.server.serveVersion("OKAY0004001f");
        Socket tracking = rig.server.serveTracking();
        send(tracking, "0000");
        ASSERT_TRUE(rig.recorder->waitForCount(5));
        EXPECT_EQ(rig.recorder->events(),
                  (std::vector<Event>{answered(41), corrupt(), lost(), answered(31), list({})}));
        rig.tracker->stop();
    }
    {
        SCOPED_TRACE("host:track-devices refused");
        Rig rig;
        ASSERT_TRUE(rig.tracker->start());
        rig.server.serveVersion("OKAY00040029");
        send(rig.server.serveTracking(), cut);
        ASSERT_TRUE(rig.recorder->waitForCount(2));
        rig.expectPauseThenRetry();
        rig.server.serveVersion("OKAY00040029");
        send(rig.server.expectRequest("host:track-devices"), "FAIL0007no, not");
        ASSERT_TRUE(rig.recorder->waitForCount(3));
        rig.expectPauseThenRetry(AdbTracker::kQuickRetryPause);
        rig.server.serveVersion("OKAY00040029");
        Socket tracking = rig.server.serveTracking();
        send(tracking, "0000");
        ASSERT_TRUE(rig.recorder->waitForCount(5));
        EXPECT_EQ(rig.recorder->events(),
                  (std::vector<Event>{answered(41), corrupt(), lost(), answered(41), list({})}));
        rig.tracker->stop();
    }
}

TEST(AdbTracker, StopWakesTheBlockedReadAndAStartAfterItTracksAfresh) {
    Rig rig;
    ASSERT_TRUE(rig.tracker->start());
    EXPECT_TRUE(rig.tracker->running());
    rig.server.serveVersion("OKAY00040029");
    Socket first = rig.server.serveTracking();
    send(first, "0000");
    ASSERT_TRUE(rig.recorder->waitForCount(2));

    rig.tracker->stop();
    EXPECT_FALSE(rig.tracker->running());
    EXPECT_TRUE(endsWithin(first));

    ASSERT_TRUE(rig.tracker->start());
    rig.server.serveVersion("OKAY00040029");
    Socket second = rig.server.serveTracking();
    send(second, "0016127.0.0.1:5555\tdevice\n");
    ASSERT_TRUE(rig.recorder->waitForCount(4));
    EXPECT_EQ(rig.recorder->events(), (std::vector<Event>{answered(41), list({}), answered(41),
                                                          list({{"127.0.0.1:5555", "device"}})}));
    EXPECT_TRUE(rig.clock->history().empty()) << "a stopped thread does not pause to retry";
    rig.tracker->stop();
    EXPECT_TRUE(endsWithin(second));
}

TEST(AdbTracker, AThreadStoppedDuringItsPauseReportsNothingAfterARestart) {
    Rig rig;
    rig.server.close();
    ASSERT_TRUE(rig.tracker->start());
    ASSERT_TRUE(rig.clock->waitForSleepers(1));
    rig.tracker->stop();
    ASSERT_TRUE(rig.tracker->start());
    // The old thread still pauses beside the new one.
    ASSERT_TRUE(rig.clock->waitForSleepers(2));

    rig.server.listen();
    rig.clock->advance(1000ms);
    // Only the new thread tries again.
    rig.server.serveVersion("OKAY00040029");
    Socket tracking = rig.server.serveTracking();
    send(tracking, "0000");
    ASSERT_TRUE(rig.recorder->waitForCount(2));
    EXPECT_FALSE(rig.server.connectionWithin(300ms)) << "the old thread connected";
    EXPECT_EQ(rig.recorder->events(), (std::vector<Event>{answered(41), list({})}));
    rig.tracker->stop();
}

TEST(AdbTracker, StopFromInsideACallbackEndsTrackingWithoutWaitingForItself) {
    Rig rig;
    std::weak_ptr<AdbTracker> weak = rig.tracker;
    rig.recorder->setHook([weak](const Event& event) {
        if (event.kind == Event::Kind::List) {
            if (auto tracker = weak.lock()) {
                tracker->stop();
            }
        }
    });
    ASSERT_TRUE(rig.tracker->start());
    rig.server.serveVersion("OKAY00040029");
    Socket tracking = rig.server.serveTracking();
    send(tracking, "0000");
    EXPECT_TRUE(endsWithin(tracking));
    EXPECT_FALSE(rig.tracker->running());
    EXPECT_EQ(rig.recorder->events(), (std::vector<Event>{answered(41), list({})}));
}

TEST(AdbTracker, StopWaitsForACallbackInProgressOnTheTrackerThread) {
    Rig rig;
    std::mutex mutex;
    std::condition_variable changed;
    bool inCallback = false;  // guarded by mutex
    bool release = false;     // guarded by mutex
    rig.recorder->setHook([&](const Event& event) {
        if (event.kind != Event::Kind::List) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        inCallback = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        inCallback = false;
    });
    ASSERT_TRUE(rig.tracker->start());
    rig.server.serveVersion("OKAY00040029");
    Socket tracking = rig.server.serveTracking();
    send(tracking, "0000");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return inCallback; }));
    }

    std::mutex stopMutex;
    std::condition_variable stopChanged;
    bool stopped = false;  // guarded by stopMutex
    std::thread stopper([&] {
        rig.tracker->stop();
        std::lock_guard<std::mutex> lock(stopMutex);
        stopped = true;
        stopChanged.notify_all();
    });
    // The tracking connection is shut down at once, but stop() still waits for the callback.
    EXPECT_TRUE(endsWithin(tracking));
    {
        std::unique_lock<std::mutex> lock(stopMutex);
        EXPECT_FALSE(stopChanged.wait_for(lock, 300ms, [&] { return stopped; }));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(stopMutex);
        EXPECT_TRUE(stopChanged.wait_for(lock, 20s, [&] { return stopped; }));
    }
    stopper.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(inCallback) << "stop() returned before the callback ended";
    }
    EXPECT_EQ(rig.recorder->events(), (std::vector<Event>{answered(41), list({})}));
}

bool listsDevice(const std::vector<Event>& events, const std::string& serial) {
    return std::any_of(events.begin(), events.end(), [&](const Event& event) {
        return event.kind == Event::Kind::List &&
               std::find(event.devices.begin(), event.devices.end(),
                         TrackedDevice{serial, "device"}) != event.devices.end();
    });
}

TEST(AdbTrackerWithRealAdb, SeesThePhoneArriveAndTheServerGoAndNeverStartsItAgain) {
    const auto sim = testing::SimProcess::start(nlohmann::json::object(), 1);
    const auto server = testing::AdbServer::start();
    const std::string phone = sim->phoneEndpoints().at(0);
    auto clock = std::make_shared<testing::ManualClock>();
    auto recorder = std::make_shared<Recorder>();
    auto tracker =
        std::make_shared<AdbTracker>(server->port(), clock, Recorder::callbacksOf(recorder));
    ASSERT_TRUE(tracker->start());

    // The first frame comes at once: the private server lists nothing of ours yet.
    ASSERT_TRUE(recorder->waitForCount(2));
    const auto first = recorder->events();
    ASSERT_EQ(first[0].kind, Event::Kind::Answered);
    // The server's version is the last part of adb's own version text ("1.0.41").
    EXPECT_NE(server->run({"version"}).find("1.0." + std::to_string(first[0].version) + "\n"),
              std::string::npos);
    ASSERT_EQ(first[1].kind, Event::Kind::List);
    EXPECT_FALSE(listsDevice(first, phone));

    server->run({"connect", phone});
    EXPECT_TRUE(recorder->waitFor([&](const auto& events) { return listsDevice(events, phone); }))
        << server->devicesOutput();

    server->kill();
    ASSERT_TRUE(recorder->waitFor(
        [](const auto& events) { return events.back().kind == Event::Kind::Lost; }));
    // The tracker keeps trying and no server comes back on the port.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock->waitForSleepers(1));
        EXPECT_FALSE(testing::acceptsConnections(server->port()));
        clock->advanceToNextWait();
    }
    ASSERT_TRUE(clock->waitForSleepers(1));
    EXPECT_FALSE(
        testing::eventually([&] { return testing::acceptsConnections(server->port()); }, 3s))
        << "a server was started on the tracked port";
    const auto events = recorder->events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Event& e) { return e.kind == Event::Kind::Answered; }),
              1);
    tracker->stop();
}

}  // namespace
}  // namespace kavori
