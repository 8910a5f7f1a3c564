#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/threads.h"
#include "diagnostic_capture.h"
#include "net/socket_options.h"
#include "relay/connection_pump.h"
#include "relay_test_support.h"

namespace kavori::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Sends `bytes` in writes of `writeSize` on a thread of its own.
std::thread sendInBackground(const Socket& socket, const std::string& bytes,
                             std::size_t writeSize = 65536) {
    return std::thread([&socket, &bytes, writeSize] {
        for (std::size_t at = 0; at < bytes.size(); at += writeSize) {
            sendAll(socket, bytes.data() + at, std::min(writeSize, bytes.size() - at));
        }
    });
}

// Keeps sending until a write fails; false when the deadline passes first.
bool sendUntilRefused(const Socket& socket, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    const std::string chunk(16384, 'z');
    while (SteadyClock::now() < deadline) {
        if (!writableWithin(socket, std::chrono::milliseconds(50))) {
            continue;
        }
        try {
            sendAll(socket, chunk.data(), chunk.size());
        } catch (const SocketError&) {
            return true;
        }
    }
    return false;
}

// One relay in front of one test phone, and a way to open pairs through it.
class PumpTest : public ::testing::Test {
  protected:
    void SetUp() override { startRelay(); }

    // Starts a relay to the phone whose pairs are set up with `seams`; later pairs go through it.
    // A relay started before keeps serving the pairs it joined.
    void startRelay(PairSeams seams = {}) {
        RelaySeams relaySeams;
        relaySeams.pair = std::move(seams);
        m_run = GroupRun::start(replyWith({phoneRecord(1, m_phone.endpoint())}), "127.0.0.1",
                                std::move(relaySeams));
        ASSERT_TRUE(m_run->waitForEvent("row Samsung-A52-01"));
        m_device = m_run->devices().at(0);
    }

    // Connects through the relay; `far` gets the phone's end of the same pair.
    Socket openPair(Socket& far) {
        Socket client = connectToEndpoint(m_device);
        far = m_phone.accept();
        EXPECT_TRUE(far.valid());
        return client;
    }

    TestPhone m_phone;
    std::shared_ptr<GroupRun> m_run;
    std::string m_device;
};

TEST_F(PumpTest, SeveralMebibytesBothWaysAtOnceArriveExactly) {
    const std::string up = randomBytes(6 << 20, 1);
    const std::string down = randomBytes(6 << 20, 2);
    Socket far;
    Socket client = openPair(far);
    std::thread upSender = sendInBackground(client, up, 100000);
    std::thread downSender = sendInBackground(far, down, 7777);
    std::string gotUp;
    std::string gotDown;
    const bool upArrived = readExactly(far, up.size(), gotUp);
    const bool downArrived = readExactly(client, down.size(), gotDown);
    upSender.join();
    downSender.join();
    ASSERT_TRUE(upArrived);
    ASSERT_TRUE(downArrived);
    EXPECT_TRUE(gotUp == up) << "client-to-phone bytes differ";
    EXPECT_TRUE(gotDown == down) << "phone-to-client bytes differ";
}

TEST_F(PumpTest, FullChunkFollowedByMoreArrivesWholeAndInOrder) {
    Socket far;
    Socket client = openPair(far);
    for (int round = 0; round < 2; ++round) {
        const Socket& from = round == 0 ? client : far;
        const Socket& to = round == 0 ? far : client;
        SCOPED_TRACE(round == 0 ? "client to phone" : "phone to client");
        const std::string chunk = randomBytes(4096, 10 + round);
        const std::string more = randomBytes(4096 + 1000, 20 + round);
        sendAll(from, chunk.data(), chunk.size());
        std::string got;
        ASSERT_TRUE(readExactly(to, chunk.size(), got));
        EXPECT_TRUE(got == chunk);
        sendAll(from, more.data(), more.size());
        sendAll(from, "!", 1);
        ASSERT_TRUE(readExactly(to, more.size() + 1, got));
        EXPECT_TRUE(got == more + "!");
    }
}

TEST_F(PumpTest, EitherSideClosingEndsTheOtherEvenWhileItStillSends) {
    enum class Ending { PhoneCloses, AdbCloses, AdbStopsSendingOnly };
    for (const Ending ending :
         {Ending::PhoneCloses, Ending::AdbCloses, Ending::AdbStopsSendingOnly}) {
        SCOPED_TRACE(static_cast<int>(ending));
        Socket far;
        Socket client = openPair(far);
        Socket& ender = ending == Ending::PhoneCloses ? far : client;
        Socket& other = ending == Ending::PhoneCloses ? client : far;
        std::atomic<bool> refused{false};
        std::thread sender([&] { refused = sendUntilRefused(other, std::chrono::seconds(20)); });
        std::string got;
        ASSERT_TRUE(readExactly(ender, 16384, got));  // the other side is busy sending
        if (ending == Ending::AdbStopsSendingOnly) {
            // No half-close: the end of adb's sending ends the whole pair.
            shutdownSending(ender);
            EXPECT_TRUE(readUntilClosed(ender)) << "the phone's bytes still came through";
        } else {
            ender.close();
        }
        EXPECT_TRUE(readUntilClosed(other));
        sender.join();
        EXPECT_TRUE(refused) << "the other side could still send after its partner ended";
    }
}

TEST_F(PumpTest, NagleIsOffOnBothConnectionsOfEveryPair) {
    struct Seen {
        Mutex mutex;
        std::vector<std::pair<bool, bool>> pairs GUARDED_BY(mutex);
    };
    auto seen = std::make_shared<Seen>();
    PairSeams seams;
    seams.observePair = [seen](NativeSocket client, NativeSocket remote) {
        MutexLock lock(seen->mutex);
        seen->pairs.emplace_back(noDelayEnabled(client), noDelayEnabled(remote));
    };
    ASSERT_NO_FATAL_FAILURE(startRelay(std::move(seams)));
    Socket far1;
    Socket client1 = openPair(far1);
    Socket far2;
    Socket client2 = openPair(far2);
    ASSERT_TRUE(eventually([&] {
        MutexLock lock(seen->mutex);
        return seen->pairs.size() == 2;
    }));
    MutexLock lock(seen->mutex);
    for (const auto& pair : seen->pairs) {
        EXPECT_TRUE(pair.first) << "client connection";
        EXPECT_TRUE(pair.second) << "remote connection";
    }
}

TEST_F(PumpTest, BothConnectionsOfEveryPairCarryKeepAliveAndAnIdlePairOutlivesItsProbes) {
    using std::chrono::seconds;
    struct Seen {
        Mutex mutex;
        std::vector<std::pair<std::optional<KeepAlive>, std::optional<KeepAlive>>> pairs
            GUARDED_BY(mutex);
    };
    // Keep-alive on, but times the system cannot report: wine answers SO_KEEPALIVE and refuses
    // to read the times back (WSAENOPROTOOPT), which Windows 10 1709 and later do report.
    const KeepAlive onTimesUnreadable{seconds(0), seconds(0), 0};
    const auto readBack = [onTimesUnreadable](NativeSocket socket) -> std::optional<KeepAlive> {
        try {
            return keepAliveOf(socket);
        } catch (const SocketError& error) {
#ifdef _WIN32
            if (error.code() == 10042) {  // keepAliveOf saw SO_KEEPALIVE on before it failed
                return onTimesUnreadable;
            }
#endif
            return KeepAlive{seconds(-1), seconds(-1), -1};  // fails every comparison below
        }
    };
    auto seen = std::make_shared<Seen>();
    const PairObserver observe = [seen, readBack](NativeSocket client, NativeSocket remote) {
        MutexLock lock(seen->mutex);
        seen->pairs.emplace_back(readBack(client), readBack(remote));
    };
    const auto pairsSeen = [&](std::size_t count) {
        return eventually([&] {
            MutexLock lock(seen->mutex);
            return seen->pairs.size() == count;
        });
    };
    // The tool's own settings (those of PairSeams left as they are): a minute idle, then a probe
    // every 10 s, 6 probes.
    PairSeams toolSettings;
    toolSettings.observePair = observe;
    ASSERT_NO_FATAL_FAILURE(startRelay(toolSettings));
    Socket far1;
    Socket client1 = openPair(far1);
    ASSERT_TRUE(pairsSeen(1));
    // Short settings for the pairs of a second relay: idle 1 s, probes 1 s apart, 2 of them.
    const KeepAlive fast{seconds(1), seconds(1), 2};
    PairSeams fastSettings;
    fastSettings.keepAlive = fast;
    fastSettings.observePair = observe;
    ASSERT_NO_FATAL_FAILURE(startRelay(fastSettings));
    Socket far2;
    Socket client2 = openPair(far2);
    ASSERT_TRUE(pairsSeen(2));
    {
        MutexLock lock(seen->mutex);
        const KeepAlive tool{seconds(60), seconds(10), 6};
        const std::pair<KeepAlive, KeepAlive> expected[] = {{tool, tool}, {fast, fast}};
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& [client, remote] = seen->pairs[i];
            ASSERT_TRUE(client.has_value() && remote.has_value()) << "keep-alive off, pair " << i;
#ifdef _WIN32
            if (*client == onTimesUnreadable && *remote == onTimesUnreadable) {
                continue;
            }
#endif
            EXPECT_EQ(*client, expected[i].first) << "client connection, pair " << i;
            EXPECT_EQ(*remote, expected[i].second) << "remote connection, pair " << i;
        }
    }
    // Both peers are alive and answer the probes, so the idle pair lasts well past the time in
    // which unanswered probes would end it (1 s + 2 x 1 s): nothing arrives on either end, no
    // end of stream either.
    EXPECT_TRUE(waitReadable({client2.get(), far2.get()}, std::chrono::seconds(7)).empty());
    const std::string ping = "ping";
    sendAll(client2, ping.data(), ping.size());
    std::string got;
    ASSERT_TRUE(readExactly(far2, ping.size(), got));
    EXPECT_EQ(got, ping);
    sendAll(far2, ping.data(), ping.size());
    ASSERT_TRUE(readExactly(client2, ping.size(), got));
    EXPECT_EQ(got, ping);
}

TEST_F(PumpTest, PhoneSideEndingIsReportedOnceAndAdbSideEndingNever) {
    struct Case {
        const char* name;
        bool phoneEnds;  // else adb's side ends the pair
        bool reset;      // with a reset rather than the end of the stream
    };
    const Case cases[] = {
        {"phone closes", true, false},
        {"phone resets", true, true},
        {"adb closes", false, false},
        {"adb resets", false, true},
    };
    std::size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int threadsBefore = runningDetachedThreads();
        Socket far;
        Socket client = openPair(far);
        ASSERT_TRUE(far.valid());
        // Both pumps run: a byte has gone each way.
        sendAll(client, "u", 1);
        sendAll(far, "d", 1);
        std::string got;
        ASSERT_TRUE(readExactly(far, 1, got));
        ASSERT_TRUE(readExactly(client, 1, got));

        Socket& ender = c.phoneEnds ? far : client;
        Socket& other = c.phoneEnds ? client : far;
        if (c.reset) {
            closeWithReset(ender);
        } else {
            ender.close();
        }
        EXPECT_TRUE(readUntilClosed(other));
        // The pair has ended; the other side closes as well (under wine a read blocked on a
        // socket that was shut down returns only then), and both pumps stop. Whatever the pair
        // reports, it has reported by then.
        other.close();
        ASSERT_TRUE(eventually([&] { return runningDetachedThreads() <= threadsBefore; }));
        reports += c.phoneEnds ? 1 : 0;
        EXPECT_EQ(m_run->countEvents("phone failed "), reports);
        EXPECT_EQ(m_run->countEvents("phone failed " + m_device), reports);
    }
}

TEST(ConnectionPump, UnreachableRemoteClosesTheClientWithALine) {
    struct Case {
        std::string endpoint;
        std::string errorText;
    };
    Socket bound = openListener("127.0.0.1", 0, 1);
    const int closedPort = localPort(bound);
    bound = Socket();  // nothing listens there any more
    const Case cases[] = {
        // The system's own text for the refusal ("Connection refused" on Linux; on Windows the
        // text of WSAECONNREFUSED with its code).
        {"127.0.0.1:" + std::to_string(closedPort), socketErrorText(kConnectionRefused)},
        {"127.0.0.1:70000", "outside 0 to 65535"},
        {"127.0.0.1:-1", "outside 0 to 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto run = GroupRun::start(replyWith({phoneRecord(1, c.endpoint)}), "127.0.0.1");
        ASSERT_TRUE(run->waitForEvent("row Samsung-A52-01"));
        Socket client = connectToEndpoint(run->devices().at(0));
        ASSERT_TRUE(run->waitForEvent("line Error handling client: "));
        bool named = false;
        for (const auto& line : run->lines()) {
            named = named || (line.rfind("Error handling client: ", 0) == 0 &&
                              line.find(c.errorText) != std::string::npos);
        }
        EXPECT_TRUE(named) << "no line carries \"" << c.errorText << "\"";
        EXPECT_TRUE(readUntilClosed(client));
        // The phone's side failed: reported once, under the relay's endpoint.
        ASSERT_TRUE(run->waitForEvent("phone failed "));
        EXPECT_EQ(run->countEvents("phone failed "), 1u);
        EXPECT_EQ(run->countEvents("phone failed " + run->devices().at(0)), 1u);
        EXPECT_FALSE(run->finished());
    }
}

// Whether keep-alive is on. Wine answers SO_KEEPALIVE but refuses to read the times back
// (WSAENOPROTOOPT), which keepAliveOf only asks for once keep-alive is on.
bool keepAliveOn(NativeSocket socket) {
    try {
        return keepAliveOf(socket).has_value();
    } catch (const SocketError& error) {
#ifdef _WIN32
        if (error.code() == kOptionNotAvailable) {
            return true;
        }
#endif
        ADD_FAILURE() << error.what();
        return false;
    }
}

TEST(ConnectionPump, AnOptionTheSystemRefusesIsLeftOffWithOneLinePerPairAndBytesStillFlow) {
    struct Case {
        const char* name;
        SocketOption refused;  // on every connection, with kOptionNotAvailable
        const char* missing;   // what each pair's line says it goes on without
        bool noDelay;          // how the connections then are
        bool keepAlive;
    };
    const Case cases[] = {
        {"TCP_NODELAY refused", SocketOption::NoDelay, "without TCP_NODELAY", false, true},
        {"keep-alive refused", SocketOption::KeepAlive, "without TCP keep-alive", true, false},
#ifndef _WIN32
        // Keep-alive goes on, then its times are refused: it is turned off again rather than left
        // with the system's times. (Windows sets the times another way when these are refused.)
        {"keep-alive interval refused", SocketOption::KeepAliveInterval, "without TCP keep-alive",
         true, false},
#endif
    };
    constexpr int kPairs = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Seen {
            Mutex mutex;
            std::vector<std::array<bool, 4>> pairs GUARDED_BY(mutex);  // client, then phone side
        };
        auto seen = std::make_shared<Seen>();
        RelaySeams seams;
        seams.pair.observePair = [seen](NativeSocket client, NativeSocket remote) {
            std::array<bool, 4> options = {noDelayEnabled(client), keepAliveOn(client),
                                           noDelayEnabled(remote), keepAliveOn(remote)};
            MutexLock lock(seen->mutex);
            seen->pairs.push_back(options);
        };
        const SocketOption refused = c.refused;
        seams.pair.setOption = [refused](NativeSocket socket, SocketOption option, int value) {
            // Turning an option off again goes through.
            return option == refused && value != 0 ? kOptionNotAvailable
                                                   : setSocketOption(socket, option, value);
        };
        TestPhone phone;
        auto run = GroupRun::start(replyWith({phoneRecord(1, phone.endpoint())}), "127.0.0.1",
                                   std::move(seams));
        ASSERT_TRUE(run->waitForEvent("row Samsung-A52-01"));
        for (int i = 0; i < kPairs; ++i) {
            Socket client = connectToEndpoint(run->devices().at(0));
            Socket far = phone.accept();
            ASSERT_TRUE(far.valid()) << "pair " << i;
            const std::string up = randomBytes(100000, 30 + i);
            const std::string down = randomBytes(100000, 40 + i);
            std::string got;
            sendAll(client, up.data(), up.size());
            ASSERT_TRUE(readExactly(far, up.size(), got)) << "pair " << i;
            EXPECT_TRUE(got == up) << "client-to-phone bytes differ, pair " << i;
            sendAll(far, down.data(), down.size());
            ASSERT_TRUE(readExactly(client, down.size(), got)) << "pair " << i;
            EXPECT_TRUE(got == down) << "phone-to-client bytes differ, pair " << i;
        }
        // Each pair's line and observation came before its pumps started, so both are in.
        std::vector<std::string> pairLines;
        for (const auto& line : run->lines()) {
            EXPECT_NE(line.rfind("Error handling client", 0), 0u) << line;
            if (line.rfind("Pair to ", 0) == 0) {
                pairLines.push_back(line);
            }
        }
        ASSERT_EQ(pairLines.size(), static_cast<std::size_t>(kPairs));
        const std::string reason = socketErrorText(kOptionNotAvailable);
        for (const auto& line : pairLines) {
            EXPECT_EQ(line.rfind("Pair to " + phone.endpoint() + " goes on ", 0), 0u) << line;
            for (const char* side : {"the client connection (", "the phone connection ("}) {
                EXPECT_NE(line.find(std::string(c.missing) + " on " + side), std::string::npos)
                    << line;
            }
            EXPECT_NE(line.find(reason), std::string::npos) << line;
        }
        MutexLock lock(seen->mutex);
        ASSERT_EQ(seen->pairs.size(), static_cast<std::size_t>(kPairs));
        for (const auto& options : seen->pairs) {
            const std::array<bool, 4> expected = {c.noDelay, c.keepAlive, c.noDelay, c.keepAlive};
            EXPECT_EQ(options, expected) << "TCP_NODELAY and keep-alive, client then phone side";
        }
    }
}

TEST_F(PumpTest, ClosedPairsLeaveNoDescriptorOrThreadBehind) {
    // The baseline is taken once the group is set up and its adb connect has run.
    ASSERT_TRUE(eventually([] { return runningDetachedThreads() == 1; }));
    const int descriptors = openDescriptorCount();
    const int threads = threadCount();

    constexpr int kPairs = 200;
    std::vector<Socket> clients(kPairs);
    std::vector<Socket> fars(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        clients[i] = openPair(fars[i]);
        ASSERT_TRUE(fars[i].valid());
        const std::string ping = "ping " + std::to_string(i);
        sendAll(clients[i], ping.data(), ping.size());
        sendAll(fars[i], "pong", 4);
        std::string got;
        ASSERT_TRUE(readExactly(fars[i], ping.size(), got));
        ASSERT_TRUE(readExactly(clients[i], 4, got));
    }
    EXPECT_GE(runningDetachedThreads(), 1 + 2 * kPairs);
    for (int i = 0; i < kPairs; ++i) {
        Socket& first = i % 2 == 0 ? clients[i] : fars[i];
        Socket& second = i % 2 == 0 ? fars[i] : clients[i];
        first.close();
        EXPECT_TRUE(readUntilClosed(second));
        second.close();
    }
    if (descriptors >= 0) {
        EXPECT_TRUE(eventually([&] { return openDescriptorCount() == descriptors; }, 20s))
            << openDescriptorCount() << " descriptors open, " << descriptors << " before";
    }
    // Not above the baseline: threads the system runs for the process itself (Windows' loader
    // and thread pools, wine's services) may end meanwhile.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }, 20s))
        << threadCount() << " threads, " << threads << " before";
    EXPECT_EQ(runningDetachedThreads(), 1);
}

}  // namespace
}  // namespace kavori::testing
