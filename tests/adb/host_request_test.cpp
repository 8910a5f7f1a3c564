// One host-protocol exchange is bounded as a whole, on the injected clock: a server that drips
// its reply a byte at a time, or never answers, holds the exchange no longer than its deadline.
// The listings read to the end of the connection (host:devices-l, host:devices) against a server
// scripted by the test that sends the table's captured and cut replies, and against the real adb
// with kavori-sim phones, past 65535 bytes too.
#include "adb/adb_host_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "adb/adb_tracker.h"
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

// askLongListing on a thread of its own, bounded at 5 s on `clock`.
std::future<LongListing> askListingInBackground(const Clock& clock, int port) {
    const Deadline until(clock, 5000ms);
    return std::async(std::launch::async, [port, until] { return askLongListing(port, until); });
}

// Lines that name the port and say the reply was corrupt.
std::vector<std::string> corruptLines(const testing::DiagnosticCapture& capture, int port) {
    std::vector<std::string> lines;
    for (const std::string& line : capture.lines()) {
        if (line.rfind("adb server on port " + std::to_string(port) + ": ", 0) == 0 &&
            line.find(" is corrupt, not read as a device list: ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(LongListingRequest, EachCaseOfTheTableReadsWholeOrCorruptWithOneLine) {
    for (const auto& c : testing::longListingCases()) {
        SCOPED_TRACE(c.what);
        testing::ManualClock clock;
        testing::ScriptedServer server;
        testing::DiagnosticCapture capture;
        auto listing = askListingInBackground(clock, server.port());
        {
            const Socket connection = server.expectRequest("host:devices-l");
            testing::send(connection, "OKAY" + c.afterOkay);
        }  // and closes, as adb does
        ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
        const LongListing got = listing.get();
        if (c.whole) {
            EXPECT_EQ(got.read, LongListing::Read::Whole);
            EXPECT_EQ(got.lines, c.lines);
            EXPECT_EQ(got.bytes, c.afterOkay.size() - 4);
            EXPECT_TRUE(corruptLines(capture, server.port()).empty());
            continue;
        }
        EXPECT_EQ(got.read, LongListing::Read::Corrupt);
        EXPECT_TRUE(got.lines.empty());
        EXPECT_EQ(got.bytes, 0u);
        ASSERT_TRUE(capture.waitForPrefix("adb server on port " + std::to_string(server.port())));
        const auto lines = corruptLines(capture, server.port());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::to_string(c.afterOkay.size()) + " bytes after OKAY"),
                  std::string::npos)
            << lines[0];
    }
}

TEST(LongListingRequest, AFiveDigitLengthIsCorruptForTheListAndTheSerialsAlike) {
    std::string payload;
    for (int index = 0; index < 3200; ++index) {
        payload += "127.0.0.1:" + std::to_string(30000 + index) + "\tdevice\n";
    }
    ASSERT_GT(payload.size(), kMaxHostPayload);
    testing::ScriptedServer server;
    testing::DiagnosticCapture capture;
    auto serials = std::async(std::launch::async, [&] {
        return adbServerSerials(server.port(), Deadline(realClock(), 20s));
    });
    testing::send(server.expectRequest("host:devices"),
                  "OKAY" + testing::adbLength(payload.size()) + payload);
    ASSERT_EQ(serials.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(serials.get()) << "a corrupt listing is no device list";
    ASSERT_TRUE(capture.waitForPrefix("adb server on port " + std::to_string(server.port())));
    const auto lines = corruptLines(capture, server.port());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the reply to host:devices is corrupt"), std::string::npos);
    EXPECT_NE(lines[0].find("(as 5 hex digits, \"" + testing::adbLength(payload.size()) +
                            "\" = " + std::to_string(payload.size())),
              std::string::npos)
        << lines[0];

    // Whole, the same server's list is read.
    serials = std::async(std::launch::async, [&] {
        return adbServerSerials(server.port(), Deadline(realClock(), 20s));
    });
    testing::send(server.expectRequest("host:devices"), "OKAY0016127.0.0.1:5555\tdevice\n");
    ASSERT_EQ(serials.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(serials.get(), std::vector<std::string>{"127.0.0.1:5555"});
}

TEST(LongListingRequest, NoServerARefusalOrAConnectionLeftOpenIsNoAnswer) {
    testing::DiagnosticCapture capture;
    {
        testing::ManualClock clock;
        const int port = testing::freeLoopbackPort();
        auto listing = askListingInBackground(clock, port);
        ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(listing.get().read, LongListing::Read::NoAnswer);
    }
    {
        testing::ManualClock clock;
        testing::ScriptedServer server;
        auto listing = askListingInBackground(clock, server.port());
        testing::send(server.expectRequest("host:devices-l"), "FAIL0007no, not");
        ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(listing.get().read, LongListing::Read::NoAnswer);
    }
    {
        testing::ManualClock clock;
        testing::ScriptedServer server;
        auto listing = askListingInBackground(clock, server.port());
        // A whole reply, but the connection stays open: the answer is not over.
        const Socket connection = server.expectRequest("host:devices-l");
        testing::send(connection, "OKAY0129" + testing::kThreePhones);
        EXPECT_EQ(listing.wait_for(300ms), std::future_status::timeout);
        clock.advance(5000ms);
        ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(listing.get().read, LongListing::Read::NoAnswer);
    }
    EXPECT_TRUE(capture.lines().empty());
}

std::vector<std::string> serialsOf(const LongListing& listing) {
    std::vector<std::string> serials;
    for (const auto& line : listing.lines) {
        serials.push_back(line.serial);
    }
    std::sort(serials.begin(), serials.end());
    return serials;
}

TEST(LongListingWithRealAdb, ListsThePhonesAsHostDevicesDoes) {
    const auto sim = testing::SimProcess::start(nlohmann::json::object(), 3);
    const auto server = testing::AdbServer::start();
    std::vector<std::string> phones = sim->phoneEndpoints();
    std::sort(phones.begin(), phones.end());
    for (const auto& phone : phones) {
        server->run({"connect", phone});
    }
    LongListing listing;
    ASSERT_TRUE(testing::eventually(
        [&] {
            listing = askLongListing(server->port(), Deadline(realClock(), 5s));
            return serialsOf(listing) == phones &&
                   std::all_of(listing.lines.begin(), listing.lines.end(),
                               [](const LongListingLine& line) { return line.state == "device"; });
        },
        20s))
        << server->run({"devices", "-l"});
    ASSERT_EQ(listing.read, LongListing::Read::Whole);
    std::size_t bytes = 0;
    for (const auto& line : listing.lines) {
        bytes += line.bytes;
        EXPECT_GE(line.bytes, 22u + 1 + 6 + 1);  // the padded serial, the state, a line feed
    }
    EXPECT_EQ(bytes, listing.bytes);
    // adb's own client prints the same lines after its header.
    const std::string printed = server->run({"devices", "-l"});
    EXPECT_EQ(printed.size(), std::string("List of devices attached\n").size() + bytes + 1)
        << printed;
    auto serials = adbServerSerials(server->port(), Deadline(realClock(), 5s));
    ASSERT_TRUE(serials);
    std::sort(serials->begin(), serials->end());
    EXPECT_EQ(*serials, phones);
}

// Some 700 phones make host:devices-l pass 65535 bytes: adb writes 5 hex digits, and the listing
// is corrupt, said in one line, while host:devices (some 16,000 bytes) is still read whole.
TEST(LongListingWithRealAdb, PastSixtyFiveThousandBytesTheListingIsCorrupt) {
    constexpr int kPhones = 700;
    const auto sim = testing::SimProcess::start(nlohmann::json::object(), kPhones);
    const auto server = testing::AdbServer::start();
    const std::vector<std::string> phones = sim->phoneEndpoints();
    ASSERT_EQ(phones.size(), static_cast<std::size_t>(kPhones));
    // One "adb connect" per phone, 16 at once.
    std::vector<std::thread> connects;
    std::atomic<std::size_t> next{0};
    for (int i = 0; i < 16; ++i) {
        connects.emplace_back([&] {
            for (std::size_t at = next++; at < phones.size(); at = next++) {
                server->run({"connect", phones[at]});
            }
        });
    }
    for (auto& connect : connects) {
        connect.join();
    }
    ASSERT_TRUE(testing::eventually(
        [&] {
            const auto serials = adbServerSerials(server->port(), Deadline(realClock(), 5s));
            return serials && serials->size() >= phones.size();
        },
        60s));
    testing::DiagnosticCapture capture;
    const LongListing listing = askLongListing(server->port(), Deadline(realClock(), 20s));
    EXPECT_EQ(listing.read, LongListing::Read::Corrupt);
    ASSERT_TRUE(capture.waitForPrefix("adb server on port " + std::to_string(server->port())));
    const auto lines = corruptLines(capture, server->port());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the length fits: a payload past 65535 bytes"), std::string::npos)
        << lines[0];
}

}  // namespace
}  // namespace kavori
