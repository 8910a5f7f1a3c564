// One host-protocol exchange is bounded as a whole, on the injected clock: a server that drips
// its reply a byte at a time, or never answers, holds the exchange no longer than its deadline.
#include "adb/adb_host_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "adb/adb_tracker.h"
#include "manual_clock.h"
#include "net/socket.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;

// A host-protocol server on a loopback port of its own that takes one connection, reads the
// request, then sends `reply` one byte every `pause` (or nothing at all), in a thread of its own.
class DrippingServer {
  public:
    DrippingServer(std::string reply, std::chrono::milliseconds pause)
        : m_listener(openListener("127.0.0.1", 0, 8)), m_port(localPort(m_listener)) {
        m_thread = std::thread([this, reply = std::move(reply), pause] { serve(reply, pause); });
    }
    ~DrippingServer() {
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_port; }
    // How many bytes of the reply it has sent so far.
    std::size_t sent() const { return m_sent.load(); }

  private:
    void serve(const std::string& reply, std::chrono::milliseconds pause) {
        if (waitReadable({m_listener.get()}, 20s).empty()) {
            return;
        }
        const Socket connection = std::move(acceptConnection(m_listener).socket);
        char request[256];
        receiveSome(connection, request, sizeof request);
        for (const char byte : reply) {
            for (auto waited = 0ms; waited < pause && !m_stop; waited += 10ms) {
                std::this_thread::sleep_for(10ms);
            }
            if (m_stop) {
                return;
            }
            try {
                sendAll(connection, &byte, 1);
            } catch (const SocketError&) {
                return;  // the client gave up and closed its end
            }
            ++m_sent;
        }
        while (!m_stop) {  // keeps the connection open, as a wedged server would
            std::this_thread::sleep_for(10ms);
        }
    }

    Socket m_listener;
    int m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread;
};

// askAdbServer on a thread of its own, bounded at 1 s on `clock`.
std::future<std::optional<HostAnswer>> askInBackground(const Clock& clock, int port) {
    const Deadline until(clock, 1000ms);
    return std::async(std::launch::async,
                      [port, until] { return askAdbServer(port, "host:version", until); });
}

TEST(HostExchange, ADrippingServerHoldsTheExchangeOnlyUntilItsDeadline) {
    const std::string reply = "OKAY00040029";  // whole, it would be version 0x29
    // Control: given the time, the dripped reply is read whole.
    {
        testing::ManualClock clock;
        DrippingServer server(reply, 20ms);
        auto answer = askInBackground(clock, server.port());
        ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
        const auto got = answer.get();
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->okay);
        EXPECT_EQ(got->text, "0029");
    }
    // Bytes keep coming, each well within any per-read bound; the deadline passes on the clock
    // after a few of them: the exchange gives up then, with the reply unfinished.
    testing::ManualClock clock;
    DrippingServer server(reply, 300ms);
    auto answer = askInBackground(clock, server.port());
    while (server.sent() < 3) {
        ASSERT_NE(answer.wait_for(50ms), std::future_status::ready);
    }
    clock.advance(1000ms);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_LT(server.sent(), reply.size());
}

TEST(HostExchange, AServerThatNeverAnswersIsGivenUpAtTheDeadline) {
    testing::ManualClock clock;
    DrippingServer server("", 0ms);
    auto answer = askInBackground(clock, server.port());
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);  // it waits for the clock
    clock.advance(1000ms);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
}

// The tracker's host:version exchange against a server that takes the request and says nothing:
// once its reply time has passed on the tracker's clock, the try counts as failed (no server),
// and the tracker pauses before the next.
TEST(HostExchange, TheTrackersVersionExchangeEndsAtItsDeadlineOnItsClock) {
    auto clock = std::make_shared<testing::ManualClock>();
    DrippingServer server("OKAY00", 0ms);  // the status, then half a length, then silence
    auto noServer = std::make_shared<std::atomic<int>>(0);
    AdbTrackerCallbacks callbacks;
    callbacks.noServer = [noServer] { ++*noServer; };
    auto tracker = std::make_shared<AdbTracker>(server.port(), clock, callbacks);
    ASSERT_TRUE(tracker->start());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(noServer->load(), 0);  // still waiting: only the clock ends the exchange
    clock->advance(AdbTracker::kReplyTimeout);
    ASSERT_TRUE(clock->waitForSleepers(1));
    EXPECT_EQ(clock->pendingWaits(), std::vector<std::chrono::milliseconds>{1000ms});
    EXPECT_EQ(noServer->load(), 1);
    tracker->stop();
}

}  // namespace
}  // namespace kavori
