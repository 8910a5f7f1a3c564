// Two hundred pairs at once through one relay group, with phones that close, reset or stop
// reading and adb sides that send half a chunk and leave. Built to run under the sanitizers too.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/threads.h"
#include "diagnostic_capture.h"
#include "relay_test_support.h"

namespace kavori::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

enum class Fate {
    Clean,              // both sides send and read everything, then adb closes
    PhoneCloses,        // the phone reads what adb sent, answers, and closes
    PhoneResets,        // the phone reads part of adb's stream and resets (SO_LINGER 0)
    PhoneStopsReading,  // the phone never reads past a point but keeps answering
    AdbHalfChunk,       // adb sends half a pump chunk and closes
};

const char* fateName(Fate fate) {
    switch (fate) {
        case Fate::Clean:
            return "clean";
        case Fate::PhoneCloses:
            return "phone closes";
        case Fate::PhoneResets:
            return "phone resets";
        case Fate::PhoneStopsReading:
            return "phone stops reading";
        case Fate::AdbHalfChunk:
            return "adb sends half a chunk";
    }
    return "?";
}

// One test-side connection, driven without blocking: what it has to send, what it has read.
struct Side {
    Socket socket;
    std::string_view toSend;
    std::size_t sent = 0;
    std::string got;
    std::size_t readLimit = SIZE_MAX;  // stops reading once this much has come in
    bool ended = false;                // end of stream or an error on a read
    bool sendFailed = false;

    bool wantsRead() const { return !ended && got.size() < readLimit; }
    bool wantsWrite() const { return !sendFailed && sent < toSend.size(); }
    void read(char* buffer, std::size_t size) {
        const ssize_t count =
            ::recv(socket.get(), buffer, std::min(size, readLimit - got.size()), MSG_DONTWAIT);
        if (count > 0) {
            got.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ended = true;
        }
    }
    void write() {
        const ssize_t put = ::send(socket.get(), toSend.data() + sent, toSend.size() - sent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
        } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            sendFailed = true;
        }
    }
};

// Moves bytes on both sides of a pair until `done` holds; false when the deadline passes first.
template <typename Done>
bool drive(Side& client, Side& far, SteadyClock::time_point deadline, Done done) {
    char buffer[16384];
    Side* sides[] = {&client, &far};
    while (!done()) {
        if (SteadyClock::now() >= deadline) {
            return false;
        }
        pollfd entries[2];
        for (int i = 0; i < 2; ++i) {
            const short events = static_cast<short>((sides[i]->wantsRead() ? POLLIN : 0) |
                                                    (sides[i]->wantsWrite() ? POLLOUT : 0));
            entries[i] = {events != 0 && sides[i]->socket.valid() ? sides[i]->socket.get() : -1,
                          events, 0};
        }
        if (::poll(entries, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            const short seen = entries[i].revents;
            if (sides[i]->wantsRead() && (seen & (POLLIN | POLLHUP | POLLERR))) {
                sides[i]->read(buffer, sizeof buffer);
            }
            if (sides[i]->wantsWrite() && (seen & (POLLOUT | POLLHUP | POLLERR))) {
                sides[i]->write();
            }
        }
    }
    return true;
}

void resetOnClose(const Socket& socket) {
    const linger abortive{1, 0};
    ASSERT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
}

// One pair's script, run on a thread of its own. Failures are collected, not asserted, so that
// one pair's trouble is reported with its number and fate.
struct PairRun {
    int index = 0;
    Fate fate = Fate::Clean;
    Side client;
    Side far;
    std::string up;    // what adb sends (for Clean and the cut cases, its exact bytes)
    std::string down;  // what the phone sends
    std::size_t cut = 0;
    std::vector<std::string> failures;

    void fail(const std::string& what) {
        failures.push_back("pair " + std::to_string(index) + " (" + fateName(fate) + "): " + what);
    }

    void run(SteadyClock::time_point deadline) {
        client.toSend = up;
        far.toSend = down;
        switch (fate) {
            case Fate::Clean:
                if (!drive(client, far, deadline, [&] {
                        return (client.got.size() >= down.size() || client.ended) &&
                               (far.got.size() >= up.size() || far.ended);
                    })) {
                    fail("bytes still missing at the deadline");
                }
                if (client.got != down || far.got != up) {
                    fail("bytes differ: " + std::to_string(far.got.size()) + " of " +
                         std::to_string(up.size()) + " up, " + std::to_string(client.got.size()) +
                         " of " + std::to_string(down.size()) + " down");
                }
                client.socket.close();
                expectEnded(far, deadline, "the phone");
                break;
            case Fate::PhoneCloses:
                // The phone reads all of adb's bytes before answering, so its close is a plain
                // one; adb gets the answer whole, then the end.
                if (!drive(client, far, deadline, [&] { return far.got.size() >= up.size(); })) {
                    fail("the phone did not get adb's bytes");
                }
                if (!drive(client, far, deadline, [&] { return !far.wantsWrite(); })) {
                    fail("the phone could not send its answer");
                }
                far.socket.close();
                expectEnded(client, deadline, "adb");
                if (far.got != up || client.got != down) {
                    fail("bytes differ before the close");
                }
                break;
            case Fate::PhoneResets:
                far.readLimit = cut;
                if (!drive(client, far, deadline, [&] { return far.got.size() >= cut; })) {
                    fail("the phone did not get its first bytes");
                }
                resetOnClose(far.socket);
                far.socket.close();
                expectEnded(client, deadline, "adb");
                if (up.compare(0, far.got.size(), far.got) != 0) {
                    fail("the phone's bytes are not the start of adb's");
                }
                break;
            case Fate::PhoneStopsReading:
                // adb keeps sending into a phone that reads no more; the phone's answer still
                // comes through whole.
                far.readLimit = cut;
                if (!drive(client, far, deadline,
                           [&] { return client.got.size() >= down.size() || client.ended; })) {
                    fail("the phone's answer did not come through while adb was blocked");
                }
                if (client.got != down || up.compare(0, far.got.size(), far.got) != 0) {
                    fail("bytes differ");
                }
                client.socket.close();
                far.socket.close();
                break;
            case Fate::AdbHalfChunk:
                if (!drive(client, far, deadline, [&] { return !client.wantsWrite(); })) {
                    fail("adb could not send its half chunk");
                }
                client.socket.close();
                expectEnded(far, deadline, "the phone");
                if (far.got != up) {
                    fail("the phone got " + std::to_string(far.got.size()) + " of " +
                         std::to_string(up.size()) + " bytes, or other bytes");
                }
                break;
        }
        client.socket.close();
        far.socket.close();
    }

    // Reads on `side` until its connection ends.
    void expectEnded(Side& side, SteadyClock::time_point deadline, const char* who) {
        side.toSend = {};
        side.readLimit = SIZE_MAX;
        Side& other = &side == &client ? far : client;
        other.toSend = {};
        if (!drive(client, far, deadline, [&] { return side.ended; })) {
            fail(std::string(who) + "'s connection did not end");
        }
    }
};

TEST(RelayUnderFaults, TwoHundredPairsAtOnceWithPhonesAndAdbMisbehaving) {
    constexpr int kPairs = 200;
    constexpr std::size_t kHalfChunk = 2048;  // the pump reads at most 4096 bytes at a time
    TestPhone phone;
    auto run = GroupRun::start(replyWith({phoneRecord(1, phone.endpoint())}), "127.0.0.1");
    ASSERT_TRUE(run->waitForEvent("row Samsung-A52-01"));
    const std::string device = run->devices().at(0);
    // The baseline is taken once the group is set up and its adb connect has run.
    ASSERT_TRUE(eventually([] { return runningDetachedThreads() == 1; }));
    const int descriptors = openDescriptorCount();
    const int threads = threadCount();

    // Fates in fixed shares, in an order drawn from a fixed seed.
    std::mt19937 random(20240501);
    std::vector<Fate> fates;
    for (int i = 0; i < kPairs; ++i) {
        fates.push_back(i < 80    ? Fate::Clean
                        : i < 110 ? Fate::PhoneCloses
                        : i < 140 ? Fate::PhoneResets
                        : i < 170 ? Fate::PhoneStopsReading
                                  : Fate::AdbHalfChunk);
    }
    std::shuffle(fates.begin(), fates.end(), random);
    // adb's endless stream into phones that reset or stop reading.
    const std::string stream = randomBytes(8 << 20, 7);

    std::vector<PairRun> pairs(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        PairRun& pair = pairs[i];
        pair.index = i;
        pair.fate = fates[i];
        std::uniform_int_distribution<std::size_t> size(1, 96 << 10);
        switch (pair.fate) {
            case Fate::Clean:
            case Fate::PhoneCloses:
                pair.up = randomBytes(size(random), 1000 + i);
                pair.down = randomBytes(size(random), 2000 + i);
                break;
            case Fate::PhoneResets:
                pair.up = stream;
                pair.cut = size(random);
                break;
            case Fate::PhoneStopsReading:
                pair.up = stream;
                pair.down = randomBytes(size(random), 3000 + i);
                pair.cut = std::uniform_int_distribution<std::size_t>(0, 4096)(random);
                break;
            case Fate::AdbHalfChunk:
                pair.up = randomBytes(kHalfChunk, 4000 + i);
                break;
        }
        // One at a time, so that the phone's next connection is this pair's.
        pair.client.socket = connectToEndpoint(device);
        pair.far.socket = phone.accept();
        ASSERT_TRUE(pair.far.socket.valid()) << "pair " << i << " did not reach the phone";
    }
    // Each pair's handler thread may still be starting its second pump after the phone has
    // taken the connection.
    EXPECT_TRUE(eventually([] { return runningDetachedThreads() == 1 + 2 * kPairs; }))
        << runningDetachedThreads() << " threads running for " << kPairs << " pairs";

    // Every pair starts at once, when the last driver is ready.
    struct StartLine {
        Mutex mutex;
        ConditionVariable opened;
        bool go GUARDED_BY(mutex) = false;
    } start;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(120);
    std::vector<std::thread> drivers;
    for (PairRun& pair : pairs) {
        drivers.emplace_back([&, deadline] {
            {
                MutexLock lock(start.mutex);
                while (!start.go) {
                    start.opened.wait(lock);
                }
            }
            pair.run(deadline);
        });
    }
    {
        MutexLock lock(start.mutex);
        start.go = true;
    }
    start.opened.notify_all();
    for (auto& driver : drivers) {
        driver.join();
    }
    for (const PairRun& pair : pairs) {
        for (const auto& failure : pair.failures) {
            ADD_FAILURE() << failure;
        }
    }

    EXPECT_TRUE(eventually([&] { return openDescriptorCount() == descriptors; }, 30s))
        << openDescriptorCount() << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }, 30s))
        << threadCount() << " threads, " << threads << " before";
    EXPECT_EQ(runningDetachedThreads(), 1);

    // Every pair was joined to the phone; the only error lines are the pumps' own, for pairs
    // whose phone reset or was closed under a blocked write.
    int joined = 0;
    for (const auto& line : run->lines()) {
        if (line == device + "  -  " + phone.endpoint()) {
            continue;  // the group's set-up line
        }
        if (line.rfind("New connection from ('127.0.0.1', ", 0) == 0) {
            ++joined;
        } else if (line.rfind("Error in forwarding data: ", 0) != 0) {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(joined, kPairs);
}

}  // namespace
}  // namespace kavori::testing
