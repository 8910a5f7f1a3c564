#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostic_capture.h"
#include "manual_clock.h"
#include "session/adb_keeper.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using testing::DiagnosticCapture;
using testing::ManualClock;

// A keeper over a manual clock whose hooks record what it asks of adb. Probe threads hold the
// keeper, so a rig lives to the end of the process.
struct KeeperRig {
    explicit KeeperRig(int limit) {
        AdbKeeperHooks hooks;
        hooks.connect = [this](const std::string& endpoint) { record("connect " + endpoint); };
        hooks.disconnect = [this](const std::string& endpoint) {
            record("disconnect " + endpoint);
        };
        hooks.probe = [this](const std::string&, int) {
            ++probes;
            return phoneAnswers.load();
        };
        keeper = std::make_unique<AdbKeeper>(clock, limit, hooks);
        keeper->serverAnswered();
    }

    static KeeperRig& make(int limit) { return *new KeeperRig(limit); }

    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        changed.notify_all();
    }
    // The calls made since the last take, once there are at least `count` (10 s at most).
    std::vector<std::string> take(std::size_t count = 0) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 10s, [&] { return calls.size() >= count; });
        return std::exchange(calls, {});
    }
    void add(std::uint64_t press, int line, int record, const std::string& endpoint) {
        keeper->addEndpoint({press, line, record}, endpoint, "127.0.0.1", 9000 + record);
    }
    void list(const std::vector<std::string>& serials, const std::string& state = "device") {
        std::vector<TrackedDevice> devices;
        for (const auto& serial : serials) {
            devices.push_back({serial, state});
        }
        keeper->listChanged(devices);
    }
    void restartServer(const std::vector<std::string>& listedAfter = {}) {
        keeper->serverLost();
        keeper->serverAnswered();
        list(listedAfter);
    }
    // Moves the clock to the probe's next wait, which must be `expected`, lets it probe and waits
    // until the probe thread has acted on the answer and sleeps again, so that what the test does
    // next cannot reach it halfway.
    void expectProbeAfter(std::chrono::milliseconds expected) {
        ASSERT_TRUE(clock.waitForSleepers(1));
        ASSERT_EQ(clock.pendingWaits(), std::vector<std::chrono::milliseconds>{expected});
        const int before = probes.load();
        clock.advanceToNextWait();
        ASSERT_TRUE(testing::eventually([&] { return probes.load() > before; }));
        ASSERT_TRUE(clock.waitForSleepers(1));
    }

    // The endpoint is healthy again: its probe loop wakes, sees it and ends.
    void endProbing(const std::string& endpoint) {
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advanceToNextWait();
        ASSERT_TRUE(testing::eventually([&] { return !keeper->probing(endpoint); }));
    }

    ManualClock clock;
    std::unique_ptr<AdbKeeper> keeper;
    std::atomic<bool> phoneAnswers{false};
    std::atomic<int> probes{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;  // guarded by mutex
};

using Calls = std::vector<std::string>;

// Room goes in press, line and record order, whatever order the lines' groups set up in; past the
// limit endpoints wait, the press's line names them, and room that frees goes to them in order.
TEST(AdbKeeper, GivesRoomInOrderUpToTheLimitAndHandsFreedRoomOn) {
    DiagnosticCapture capture;
    KeeperRig& rig = KeeperRig::make(3);
    const std::uint64_t press = rig.keeper->beginPress(2);
    rig.add(press, 1, 0, "127.0.0.1:5100");  // line 1 sets up before line 0: it waits
    EXPECT_EQ(rig.take(), Calls{});
    rig.add(press, 0, 0, "127.0.0.1:5000");
    rig.add(press, 0, 1, "127.0.0.1:5001");
    EXPECT_EQ(rig.take(), (Calls{"connect 127.0.0.1:5000", "connect 127.0.0.1:5001"}));
    rig.keeper->lineSetUp(press, 0);
    EXPECT_EQ(rig.take(), Calls{"connect 127.0.0.1:5100"});
    rig.add(press, 1, 1, "127.0.0.1:5101");
    rig.add(press, 1, 2, "127.0.0.1:5102");
    rig.keeper->lineSetUp(press, 1);
    EXPECT_EQ(rig.take(), Calls{});
    EXPECT_TRUE(capture.waitForPrefix(
        "Press 1: 3 of 5 endpoints go to adb; 2 left out for adb's limit of 3 devices: "
        "127.0.0.1:5101, 127.0.0.1:5102"));
    EXPECT_EQ(rig.keeper->leftOut(), (Calls{"127.0.0.1:5101", "127.0.0.1:5102"}));

    // A token the tool disconnects frees its endpoint's room for the first one left out.
    rig.list({"127.0.0.1:5000", "127.0.0.1:5001", "127.0.0.1:5100"});
    rig.keeper->disconnectedByTool("127.0.0.1:5001");
    EXPECT_EQ(rig.take(), Calls{"connect 127.0.0.1:5101"});
    EXPECT_TRUE(capture.waitForPrefix("Connecting 127.0.0.1:5101 to adb: room in adb freed up"));

    // Someone takes one out: its room goes on too. A device of another tool takes room as well.
    rig.list({"127.0.0.1:5000", "127.0.0.1:5100", "127.0.0.1:5101"});
    rig.list({"127.0.0.1:5000", "127.0.0.1:5101", "emulator-5554"});
    EXPECT_EQ(rig.take(), Calls{});
    rig.list({"127.0.0.1:5000", "127.0.0.1:5101"});
    EXPECT_EQ(rig.take(), Calls{"connect 127.0.0.1:5102"});
    EXPECT_TRUE(rig.keeper->leftOut().empty());
}

// A server is full when its long listing could no longer be read whole: unseen endpoints count at
// 160 bytes until the server shows a "device" line, then at the longest such line and 8 bytes
// (later transport ids are longer); each endpoint at its own longest line once seen in "device"
// (an offline line, without its banner, makes it no shorter); other devices at theirs; 2 KiB stay
// free and a batch of 16 connects must still fit after the last one admitted.
TEST(AdbKeeper, AServerIsFullWhenItsLongListingWouldNoLongerBeWhole) {
    DiagnosticCapture capture;
    KeeperRig& rig = KeeperRig::make(900);
    const std::uint64_t press = rig.keeper->beginPress(1);
    const auto name = [](int record) { return "127.0.0.1:" + std::to_string(20000 + record); };
    for (int record = 0; record < 700; ++record) {
        rig.add(press, 0, record, name(record));
    }
    rig.keeper->lineSetUp(press, 0);
    // (65535 - 2048) / 160 = 396 lines, less a batch of 16.
    EXPECT_EQ(rig.take(380).size(), 380u);
    EXPECT_TRUE(
        capture.waitForPrefix("Press 1: 380 of 700 endpoints go to adb; 320 left out for "
                              "the size of adb's device listing (65535 bytes at most): " +
                              name(380) + ", " + name(381)));
    EXPECT_EQ(rig.keeper->capacity(), 380);

    // A listing while the first connects are still offline shows short lines without their
    // banners: they teach nothing, and those endpoints still count at 160 bytes.
    std::vector<LongListingLine> lines;
    for (int record = 0; record < 16; ++record) {
        lines.push_back({name(record), "offline", 40});
    }
    rig.keeper->listingMeasured(lines);
    EXPECT_EQ(rig.take(), Calls{});
    EXPECT_EQ(rig.keeper->capacity(), 380);

    // The server shows 100-byte lines for those admitted and a 120-byte line of another tool's
    // device; the unseen count at that longest line and 8 bytes from now on:
    // (63487 - 38000 - 120) / 128 = 198 more, less a batch.
    lines.clear();
    for (int record = 0; record < 380; ++record) {
        lines.push_back({name(record), "device", 100});
    }
    lines.push_back({"emulator-5554", "device", 120});
    rig.keeper->listingMeasured(lines);
    Calls admitted = rig.take(182);
    ASSERT_EQ(admitted.size(), 182u);
    EXPECT_EQ(admitted.front(), "connect " + name(380));
    EXPECT_EQ(admitted.back(), "connect " + name(561));
    EXPECT_TRUE(capture.waitForPrefix("Connecting " + name(561) + " to adb: room in adb freed up"));
    EXPECT_EQ(rig.keeper->capacity(), 562);

    // The other device leaves and the new ones show 100-byte lines; the first endpoint's line is
    // an offline one of 40 bytes, but its longest still counts: (63487 - 56200) / 128 = 56 more,
    // less a batch (41 if it counted at 40).
    lines.clear();
    for (int record = 0; record < 562; ++record) {
        lines.push_back(
            {name(record), record == 0 ? "offline" : "device", record == 0 ? 40u : 100u});
    }
    rig.keeper->listingMeasured(lines);
    admitted = rig.take(40);
    ASSERT_EQ(admitted.size(), 40u);
    EXPECT_EQ(admitted.back(), "connect " + name(601));
    EXPECT_EQ(rig.take(), Calls{});
    EXPECT_EQ(rig.keeper->leftOut().size(), 98u);
}

// Endpoints waiting for room can be handed to another server: the room beyond those waiting is
// what that server may take, and a handed-on endpoint says it got room when it is connected.
TEST(AdbKeeper, WaitingEndpointsGoToAServerWithRoomAndSaySo) {
    DiagnosticCapture capture;
    KeeperRig& full = KeeperRig::make(2);
    KeeperRig& roomy = KeeperRig::make(5);
    const std::uint64_t press = full.keeper->beginPress(1);
    roomy.keeper->beginPress(1);
    for (int record = 0; record < 4; ++record) {
        full.add(press, 0, record, "127.0.0.1:" + std::to_string(22000 + record));
    }
    full.keeper->lineSetUp(press, 0);
    roomy.keeper->lineSetUp(press, 0);
    EXPECT_EQ(full.take(2).size(), 2u);
    EXPECT_EQ(full.keeper->spareRoom(), 0);
    EXPECT_EQ(roomy.keeper->spareRoom(), 5);
    const std::vector<AdbKeeper::Waiting> moved = full.keeper->takeWaiting(1);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].endpoint, "127.0.0.1:22002");
    EXPECT_EQ(moved[0].remotePort, 9002);
    EXPECT_EQ(full.keeper->leftOut(), Calls{"127.0.0.1:22003"});
    roomy.keeper->addEndpoint(moved[0].place, moved[0].endpoint, moved[0].remoteHost,
                              moved[0].remotePort, true);
    EXPECT_EQ(roomy.take(1), Calls{"connect 127.0.0.1:22002"});
    EXPECT_TRUE(capture.waitForPrefix("Connecting 127.0.0.1:22002 to adb: room in adb freed up"));
    EXPECT_EQ(roomy.keeper->spareRoom(), 4);
}

// The device count still holds where lines are short, and the press line names it.
TEST(AdbKeeper, TheDeviceLimitHoldsBesideTheListingSize) {
    DiagnosticCapture capture;
    KeeperRig& rig = KeeperRig::make(20);
    const std::uint64_t press = rig.keeper->beginPress(1);
    for (int record = 0; record < 25; ++record) {
        rig.add(press, 0, record, "127.0.0.1:" + std::to_string(21000 + record));
    }
    rig.keeper->lineSetUp(press, 0);
    EXPECT_EQ(rig.take(20).size(), 20u);
    EXPECT_TRUE(capture.waitForPrefix(
        "Press 1: 20 of 25 endpoints go to adb; 5 left out for adb's limit of 20 devices: "));
}

// After a server restart every endpoint still kept is connected again; those taken out of a
// healthy list and those of a token the tool disconnected are not. Coming back to the list makes
// an endpoint kept again, and endpoints that left just before the server went left with it.
TEST(AdbKeeper, ServerRestartReconnectsTheKeptEndpointsOnly) {
    DiagnosticCapture capture;
    KeeperRig& rig = KeeperRig::make(900);
    const std::uint64_t press = rig.keeper->beginPress(1);
    const Calls endpoints{"127.0.0.1:6000", "127.0.0.1:6001", "127.0.0.1:6002", "127.0.0.1:6003"};
    for (int i = 0; i < 4; ++i) {
        rig.add(press, 0, i, endpoints[static_cast<std::size_t>(i)]);
    }
    rig.keeper->lineSetUp(press, 0);
    EXPECT_EQ(rig.take(4).size(), 4u);
    rig.keeper->serverAnswered();
    rig.list(endpoints);
    rig.keeper->disconnectedByTool("127.0.0.1:6003");
    rig.list({"127.0.0.1:6000", "127.0.0.1:6001", "127.0.0.1:6002"});
    rig.clock.advance(10s);
    rig.list({"127.0.0.1:6000", "127.0.0.1:6002"});  // someone took 6001 out
    rig.clock.advance(10s);

    rig.restartServer();
    EXPECT_EQ(rig.take(), (Calls{"connect 127.0.0.1:6000", "connect 127.0.0.1:6002"}));
    EXPECT_TRUE(
        capture.waitForPrefix("Reconnecting 127.0.0.1:6002 to adb: the adb server restarted"));

    // The user connects 6001 again: kept from now on. 6002 leaves a second before the server goes.
    rig.list({"127.0.0.1:6000", "127.0.0.1:6001", "127.0.0.1:6002"});
    rig.clock.advance(10s);
    rig.list({"127.0.0.1:6000", "127.0.0.1:6001"});
    rig.clock.advance(1s);
    rig.restartServer({"127.0.0.1:6000"});
    EXPECT_EQ(rig.take(), (Calls{"connect 127.0.0.1:6001", "connect 127.0.0.1:6002"}));
}

// A phone path that failed while in adb is probed 5 s, 10 s, 20 s, then every 30 s; the endpoint
// is connected again once the phone answers. Leaving the list right after the failure is not
// being taken out. The backoff starts over only after 60 s in "device".
TEST(AdbKeeper, ProbesAFailedPhoneOnABackoffAndReconnectsItWhenItAnswers) {
    DiagnosticCapture capture;
    KeeperRig& rig = KeeperRig::make(900);
    const std::uint64_t press = rig.keeper->beginPress(1);
    rig.add(press, 0, 0, "127.0.0.1:7000");
    rig.keeper->lineSetUp(press, 0);
    rig.take(1);
    rig.list({"127.0.0.1:7000"});
    rig.clock.advance(61s);
    rig.keeper->phoneFailed("127.0.0.1:7000");
    rig.clock.advance(3s);
    rig.list({});  // adb gave up on it 3 s after the failure
    for (auto wait : {5s, 10s, 20s, 30s, 30s}) {
        rig.expectProbeAfter(wait);
    }
    EXPECT_EQ(rig.take(), Calls{});
    // The phone answers while no server does: an adb run would start one, so none runs; the
    // server's return heals the endpoint instead.
    rig.keeper->serverLost();
    rig.phoneAnswers = true;
    rig.expectProbeAfter(30s);
    EXPECT_EQ(rig.take(), Calls{});
    rig.keeper->serverAnswered();
    rig.list({});
    EXPECT_EQ(rig.take(), Calls{"connect 127.0.0.1:7000"});
    // That connect did not bring it back; the next probe does.
    rig.expectProbeAfter(30s);
    EXPECT_EQ(rig.take(1), Calls{"connect 127.0.0.1:7000"});
    EXPECT_TRUE(
        capture.waitForPrefix("Reconnecting 127.0.0.1:7000 to adb: its phone answers again"));

    // Back in "device" for less than 60 s, then failing again: the backoff goes on at 30 s.
    rig.list({"127.0.0.1:7000"});
    rig.endProbing("127.0.0.1:7000");
    rig.clock.advance(20s);
    rig.keeper->phoneFailed("127.0.0.1:7000");
    rig.list({"127.0.0.1:7000"}, "offline");
    rig.expectProbeAfter(30s);
    EXPECT_EQ(rig.take(), Calls{});  // listed, and not offline for long: adb is at it

    // Healthy for 60 s: the next failure starts over at 5 s.
    rig.list({"127.0.0.1:7000"});
    rig.endProbing("127.0.0.1:7000");
    rig.clock.advance(60s);
    rig.keeper->phoneFailed("127.0.0.1:7000");
    rig.list({"127.0.0.1:7000"}, "offline");
    rig.expectProbeAfter(5s);
}

// adb keeps an endpoint offline for more than 90 s while its phone answers the probe: the tool
// disconnects it and connects it again, and its own disconnect does not count as taking it out.
TEST(AdbKeeper, AnEndpointOfflineTooLongWhileItsPhoneAnswersIsConnectedAfresh) {
    DiagnosticCapture capture;
    KeeperRig& rig = KeeperRig::make(900);
    const std::uint64_t press = rig.keeper->beginPress(1);
    rig.add(press, 0, 0, "127.0.0.1:7100");
    rig.keeper->lineSetUp(press, 0);
    rig.take(1);
    rig.list({"127.0.0.1:7100"});
    rig.keeper->phoneFailed("127.0.0.1:7100");
    rig.list({"127.0.0.1:7100"}, "offline");
    rig.phoneAnswers = true;
    for (auto wait : {5s, 10s, 20s, 30s}) {  // offline for 65 s: adb is still at it
        rig.expectProbeAfter(wait);
    }
    EXPECT_EQ(rig.take(), Calls{});
    rig.expectProbeAfter(30s);  // 95 s
    EXPECT_EQ(rig.take(2), (Calls{"disconnect 127.0.0.1:7100", "connect 127.0.0.1:7100"}));
    EXPECT_TRUE(capture.waitForPrefix(
        "Reconnecting 127.0.0.1:7100 to adb: adb kept it offline for more than 90 s"));
    rig.list({});
    rig.restartServer();
    EXPECT_EQ(rig.take(), Calls{"connect 127.0.0.1:7100"});
}

// Once the close starts, nothing is connected again: not after a server restart, not by a probe
// that wakes later. The next press's own endpoints are kept as usual.
TEST(AdbKeeper, NothingKnownBeforeACloseIsConnectedAgain) {
    KeeperRig& rig = KeeperRig::make(900);
    std::uint64_t press = rig.keeper->beginPress(1);
    rig.add(press, 0, 0, "127.0.0.1:7200");
    rig.add(press, 0, 1, "127.0.0.1:7201");
    rig.keeper->lineSetUp(press, 0);
    rig.take(2);
    rig.list({"127.0.0.1:7200", "127.0.0.1:7201"});
    rig.keeper->phoneFailed("127.0.0.1:7201");
    rig.phoneAnswers = true;
    ASSERT_TRUE(rig.clock.waitForSleepers(1));
    rig.keeper->stop();
    rig.clock.advanceToNextWait();
    EXPECT_TRUE(testing::eventually([&] { return !rig.keeper->probing("127.0.0.1:7201"); }));
    rig.restartServer();
    EXPECT_EQ(rig.take(), Calls{});
    EXPECT_EQ(rig.probes.load(), 0);

    press = rig.keeper->beginPress(1);
    rig.add(press, 0, 0, "127.0.0.1:7300");
    rig.keeper->lineSetUp(press, 0);
    EXPECT_EQ(rig.take(1), Calls{"connect 127.0.0.1:7300"});
    rig.list({"127.0.0.1:7300"});
    rig.restartServer();
    EXPECT_EQ(rig.take(1), Calls{"connect 127.0.0.1:7300"});
}

// A server that goes away while it holds nearly its limit is healed, but not again within 10
// minutes of that heal; a line says so.
TEST(AdbKeeper, AServerDyingNearItsLimitIsHealedAtMostOnceInTenMinutes) {
    DiagnosticCapture capture;
    KeeperRig& rig = KeeperRig::make(10);
    const std::uint64_t press = rig.keeper->beginPress(1);
    Calls endpoints;
    for (int i = 0; i < 9; ++i) {
        endpoints.push_back("127.0.0.1:" + std::to_string(7400 + i));
        rig.add(press, 0, i, endpoints.back());
    }
    rig.keeper->lineSetUp(press, 0);
    EXPECT_EQ(rig.take(9).size(), 9u);
    rig.list(endpoints);
    rig.restartServer();
    EXPECT_EQ(rig.take(9).size(), 9u);
    rig.list(endpoints);
    rig.clock.advance(9min);
    rig.restartServer();
    EXPECT_EQ(rig.take(), Calls{});
    EXPECT_TRUE(capture.waitForPrefix("The adb server went away near its device limit again"));
    rig.clock.advance(2min);
    rig.restartServer();  // it held nothing when it went: healed at once
    EXPECT_EQ(rig.take(9).size(), 9u);
}

}  // namespace
}  // namespace kavori
