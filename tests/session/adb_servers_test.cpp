// The wait until every adb server has told what it holds, on a manual clock, against real
// loopback listeners: one port where nothing listens (refused at once: heard) and one whose
// listener takes connections and never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <unistd.h>

#include "loopback.h"
#endif

#include "diagnostic_capture.h"
#include "manual_clock.h"
#include "net/socket.h"
#include "session/adb_servers.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using testing::DiagnosticCapture;
using testing::ManualClock;

// A listener on 127.0.0.1 that never accepts (the system takes the connections), on a port whose
// neighbour below is free.
struct SilentServer {
    SilentServer() {
        for (int tries = 0; tries < 50; ++tries) {
            Socket candidate = openListener("127.0.0.1", 0, 16);
            const int port = localPort(candidate);
            if (port > 1024 && probeBind("127.0.0.1", port - 1)) {
                listener = std::move(candidate);
                this->port = port;
                return;
            }
        }
        throw std::runtime_error("no free port below a listener");
    }
    Socket listener;
    int port = 0;
};

#ifndef _WIN32
// Two consecutive ports on 127.0.0.1 held bound, not listening: connects to them are refused at
// once, and no other program (a test beside this one) can listen there meanwhile.
struct RefusingPorts {
    RefusingPorts() {
        for (int tries = 0; tries < 50; ++tries) {
            int port = 0;
            const int low = testing::boundLoopbackSocket(port);
            const int high = port < 65535 ? testing::boundSocket("127.0.0.1", port + 1) : -1;
            if (high >= 0) {
                held[0] = low;
                held[1] = high;
                first = port;
                return;
            }
            ::close(low);
        }
        throw std::runtime_error("no two free ports in a row");
    }
    ~RefusingPorts() {
        ::close(held[0]);
        ::close(held[1]);
    }
    int held[2] = {-1, -1};
    int first = 0;
};
#endif

class SilentEvents : public SessionEvents {
  public:
    void rowAdded(const DeviceRow&) override {}
    void announcementChanged(const std::string&) override {}
    void expiryWarning(const std::string&) override {}
};

Environment serversOn(int firstPort, std::shared_ptr<ManualClock> clock) {
    Environment env;
    env.clock = std::move(clock);
    env.adb.program = "adb";
    env.adb.firstPort = firstPort;
    env.adb.passPort = true;
    env.adb.servers = 2;
    return env;
}

TEST(AdbServers, WaitsOnItsClockForAServerThatTellsNothingThenPlacesByWhatIsKnown) {
    DiagnosticCapture capture;
    SilentServer silent;
    auto clock = std::make_shared<ManualClock>();
    const Environment env = serversOn(silent.port - 1, clock);  // refused, then silent
    SilentEvents events;
    AdbServers servers(env, events);
    servers.startTracking();

    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        servers.awaitHeard();
        returned = true;
    });
    ASSERT_TRUE(clock->waitForBoundedWaits(1));
    clock->advance(2999ms);
    // Still waiting: only the clock ends the wait, and it is not there yet.
    ASSERT_TRUE(clock->waitForBoundedWaits(1));
    EXPECT_FALSE(returned.load());
    clock->advance(1ms);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(capture.waitForPrefix("Not every adb server told its devices within 3 s"));
    servers.stopKeeping();
}

TEST(AdbServers, ReturnsAtOnceWhenEveryServerIsHeard) {
#ifdef _WIN32
    // WSAPoll does not report a refused connect under wine (nor on Windows before 10 version
    // 2004): the tracker hears of a missing server only when its exchange's deadline passes,
    // which this clock never reaches.
    GTEST_SKIP() << "a refused connect is not reported at once by WSAPoll here";
#else
    DiagnosticCapture capture;
    const RefusingPorts refusing;  // neither port has a server: both are refused at once
    auto clock = std::make_shared<ManualClock>();
    const Environment env = serversOn(refusing.first, clock);
    SilentEvents events;
    AdbServers servers(env, events);
    servers.startTracking();
    servers.awaitHeard();  // the clock never moves: heard, not timed out
    EXPECT_EQ(clock->now(), 0ms);
    servers.stopKeeping();
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(line.find("Not every adb server"), std::string::npos) << line;
    }
#endif
}

}  // namespace
}  // namespace kavori
