#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>

#include "diagnostic_capture.h"
#include "relay/free_port.h"
#include "relay_test_support.h"

namespace kavori::testing {
namespace {

using nlohmann::json;

// The relay answers: a byte sent by the client comes out at the phone. Gives the client as the
// relay's lines show it.
std::string expectJoined(const std::string& device, TestPhone& phone) {
    Socket client = connectToEndpoint(device);
    const std::string peer = "('127.0.0.1', " + std::to_string(localPort(client)) + ")";
    Socket far = phone.accept();
    EXPECT_TRUE(far.valid()) << "no connection reached the phone behind " << device;
    sendAll(client, "x", 1);
    std::string got;
    EXPECT_TRUE(far.valid() && readExactly(far, 1, got));
    EXPECT_EQ(got, "x");
    return peer;
}

// The event of `hook` ("register", "adb") for the relay at `device` of the record at `record`,
// which leads to `phone`.
std::string relayEvent(const char* hook, std::size_t record, const std::string& device,
                       const TestPhone& phone) {
    return std::string(hook) + " " +
           GroupRun::relayText({record, device, "127.0.0.1", phone.port()});
}

// A connect to `device` that fails with "connection refused": nothing listens there.
bool refuses(const std::string& device) {
    try {
        connectToEndpoint(device);
        return false;
    } catch (const SocketError& error) {
        return error.code() == kConnectionRefused;
    }
}

TEST(RelayGroup, ResultsWithoutARecordListOpenNothing) {
    struct Case {
        LookupResult result;
        std::vector<std::string> events;  // a group runs only for a list of records
    };
    const Case cases[] = {
        {LookupResult::Sai_Token(), {}},
        {LookupResult::No_re(), {}},
        {LookupResult::fromDocument({{"data", nullptr}}), {}},
        {LookupResult::fromDocument({{"data", {{"0", json::array({1})}}}}), {}},
        {LookupResult::fromDocument({{"data", "127.0.0.1:5555"}}), {}},
        {LookupResult::fromDocument({{"error", "invalid token"}}), {}},
        {LookupResult::fromDocument(json::array({json::array({1, "a", "b", "c", "h:1", 1, 1})})),
         {}},
        // An empty list: the group's set-up is done at once, with nothing to open.
        {LookupResult::fromDocument({{"data", json::array()}}), {"set-up ok"}},
    };
    const int descriptorsBefore = openDescriptorCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.document.dump());
        auto run = GroupRun::start(c.result, "127.0.0.1");
        ASSERT_TRUE(run->waitFinished());
        EXPECT_EQ(run->events(), c.events);
    }
    if (descriptorsBefore >= 0) {
        EXPECT_TRUE(eventually([&] { return openDescriptorCount() == descriptorsBefore; }));
    }
}

TEST(RelayGroup, TwoRecordsGiveTwoRelaysSetUpInRecordOrder) {
    TestPhone first;
    TestPhone second;
    auto run = GroupRun::start(
        replyWith({phoneRecord(1, first.endpoint()), phoneRecord(2, second.endpoint())}),
        "127.0.1.1");
    ASSERT_TRUE(run->waitForEvent("row Samsung-A52-02"));
    const auto devices = run->devices();
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& device : devices) {
        EXPECT_EQ(device.rfind("127.0.1.1:", 0), 0u) << device;
        const int port = std::stoi(device.substr(device.find(':') + 1));
        EXPECT_GE(port, 1024);
        EXPECT_LE(port, 65535);
    }
    EXPECT_NE(devices[0], devices[1]);
    const std::vector<std::string> expected = {
        relayEvent("register", 0, devices[0], first),
        "line " + devices[0] + "  -  " + first.endpoint(),
        relayEvent("adb", 0, devices[0], first),
        "row Samsung-A52-01 " + devices[0] + " 2024-05-01 status 1",
        relayEvent("register", 1, devices[1], second),
        "line " + devices[1] + "  -  " + second.endpoint(),
        relayEvent("adb", 1, devices[1], second),
        "row Samsung-A52-02 " + devices[1] + " 2024-05-02 status 2",
        "set-up ok",
    };
    ASSERT_TRUE(run->waitForEvent("set-up"));
    EXPECT_EQ(run->events(), expected);
    EXPECT_TRUE(run->everyRowAfterItsConnect());

    // Each relay leads to its own record's phone, and says who came in.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string peer = expectJoined(devices[i], i == 0 ? first : second);
        EXPECT_TRUE(run->waitForEvent("line New connection from " + peer));
    }
    EXPECT_FALSE(run->finished());
}

TEST(RelayGroup, BadRecordEndsTheGroupAtThatRecord) {
    const json badRecords[] = {
        phoneRecord(2, "127.0.0.1"),                                        // no port
        phoneRecord(2, "127.0.0.1:5555:1"),                                 // two colons
        phoneRecord(2, "127.0.0.1:port"),                                   // port not decimal
        phoneRecord(2, 5555),                                               // not host:port at all
        json::array({2, 2, "Samsung", "A52", "127.0.0.1:5555", "e", "s"}),  // name part a number
        json::array({2, "02", "Samsung", "A52", "127.0.0.1:5555", "e"}),    // an element missing
    };
    for (const auto& bad : badRecords) {
        SCOPED_TRACE(bad.dump());
        TestPhone phone;
        TestPhone later;
        auto run = GroupRun::start(
            replyWith({phoneRecord(1, phone.endpoint()), bad, phoneRecord(3, later.endpoint())}),
            "127.0.0.1");
        ASSERT_TRUE(run->waitFinished());
        const auto devices = run->devices();
        ASSERT_EQ(devices.size(), 1u);
        const std::vector<std::string> expected = {
            relayEvent("register", 0, devices[0], phone),
            "line " + devices[0] + "  -  " + phone.endpoint(),
            relayEvent("adb", 0, devices[0], phone),
            "row Samsung-A52-01 " + devices[0] + " 2024-05-01 status 1",
            "set-up failed",
        };
        EXPECT_EQ(run->events(), expected);
        EXPECT_TRUE(refuses(devices[0])) << "the earlier record's listener is still open";
    }
}

TEST(RelayGroup, EachRelaysHooksCarryItsOwnRecordsIndexAndPhone) {
    // What each hook gets for one record set up: its index and its phone's host and port.
    struct Relay {
        std::size_t record;
        std::string remoteHost;
        int remotePort;
    };
    struct Case {
        const char* name;
        std::vector<json> records;  // record i is phoneRecord(i + 1, ...)
        std::vector<Relay> relays;  // in record order
    };
    // Nothing listens at these phones: no connection is made to them.
    const Case cases[] = {
        {"every record readable",
         {phoneRecord(1, "127.0.0.2:5001"), phoneRecord(2, "localhost:5002"),
          phoneRecord(3, "127.0.0.3:+05003")},
         {{0, "127.0.0.2", 5001}, {1, "localhost", 5002}, {2, "127.0.0.3", 5003}}},
        {"the first record unreadable",
         {phoneRecord(1, "127.0.0.2"), phoneRecord(2, "127.0.0.3:5002")},
         {}},
        {"a record unreadable after two readable ones",
         {phoneRecord(1, "127.0.0.2:5001"), phoneRecord(2, "127.0.0.3:5002"),
          phoneRecord(3, "127.0.0.4:port"), phoneRecord(4, "127.0.0.5:5004")},
         {{0, "127.0.0.2", 5001}, {1, "127.0.0.3", 5002}}},
        {"a record missing an element after a readable one",
         {phoneRecord(1, "127.0.0.2:5001"),
          json::array({2, "02", "Samsung", "A52", "127.0.0.3:5002", "e"}),
          phoneRecord(3, "127.0.0.4:5003")},
         {{0, "127.0.0.2", 5001}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = GroupRun::start(replyWith(c.records), "127.0.0.1");
        ASSERT_TRUE(run->waitForEvent("set-up"));
        const auto devices = run->devices();
        ASSERT_EQ(devices.size(), c.relays.size());
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.relays.size(); ++i) {
            const Relay& relay = c.relays[i];
            const std::string text =
                GroupRun::relayText({relay.record, devices[i], relay.remoteHost, relay.remotePort});
            const std::string id = std::to_string(relay.record + 1);
            expected.push_back("register " + text);
            expected.push_back("adb " + text);
            expected.push_back("row Samsung-A52-0" + id + " " + devices[i] + " 2024-05-0" + id +
                               " status " + id);
        }
        expected.push_back(c.relays.size() == c.records.size() ? "set-up ok" : "set-up failed");
        std::vector<std::string> hookEvents;
        for (const auto& event : run->events()) {
            if (event.rfind("line ", 0) != 0) {
                hookEvents.push_back(event);
            }
        }
        EXPECT_EQ(hookEvents, expected);
    }
}

TEST(RelayGroup, PortHeldOnTheOwnAddressIsDrawnAgain) {
    TestPhone phone;
    // Another listener already holds a port on 127.0.1.1 that the loopback probe sees as free.
    // The kernel's pick for it may be in use on 127.0.0.1 by a test running beside this one:
    // another pick then.
    Socket holder;
    int held = 0;
    bool freeOnLoopback = false;
    for (int attempt = 0; attempt < 50 && !freeOnLoopback; ++attempt) {
        holder = openListener("127.0.1.1", 0, 5);
        held = localPort(holder);
        freeOnLoopback = probeBind("127.0.0.1", held);
    }
    ASSERT_TRUE(freeOnLoopback);
    auto draws = std::make_shared<std::atomic<int>>(0);
    RelaySeams seams;
    seams.drawPort = [draws, held] { return draws->fetch_add(1) == 0 ? held : findFreePort(); };

    auto run = GroupRun::start(replyWith({phoneRecord(1, phone.endpoint())}), "127.0.1.1", seams);
    ASSERT_TRUE(run->waitForEvent("row Samsung-A52-01"));
    const auto devices = run->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_NE(devices[0], "127.0.1.1:" + std::to_string(held));
    EXPECT_EQ(draws->load(), 2);
    expectJoined(devices[0], phone);
}

TEST(RelayGroup, OtherBindFailuresEndTheGroup) {
    TestPhone phone;
    RelaySeams seams;
    auto draws = std::make_shared<std::atomic<int>>(0);
    seams.drawPort = [draws] { return draws->fetch_add(1) == 0 ? findFreePort() : 70000; };
    auto run = GroupRun::start(
        replyWith({phoneRecord(1, phone.endpoint()), phoneRecord(2, phone.endpoint())}),
        "127.0.0.1", seams);
    ASSERT_TRUE(run->waitFinished());
    EXPECT_EQ(draws->load(), 2);
    const auto devices = run->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(refuses(devices[0]));
}

TEST(RelayGroup, SetUpEndsWithOneReportOnEveryPath) {
    TestPhone phone;
    struct Case {
        const char* name;
        std::string localHost;  // empty: the own address cannot be resolved
        std::vector<json> records;
        bool failingSecondListener;  // the second record's port cannot be bound
        bool ok;
        std::size_t devices;  // registered before the report
    };
    const Case cases[] = {
        {"own address not resolved", "", {phoneRecord(1, phone.endpoint())}, false, false, 0},
        {"no records", "127.0.0.1", {}, false, true, 0},
        {"a record that cannot be read",
         "127.0.0.1",
         {phoneRecord(1, phone.endpoint()), phoneRecord(2, "no port")},
         false,
         false,
         1},
        {"a record that cannot be given a listener",
         "127.0.0.1",
         {phoneRecord(1, phone.endpoint()), phoneRecord(2, phone.endpoint())},
         true,
         false,
         1},
        {"every record set up",
         "127.0.0.1",
         {phoneRecord(1, phone.endpoint()), phoneRecord(2, phone.endpoint())},
         false,
         true,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySeams seams;
        if (c.failingSecondListener) {
            auto draws = std::make_shared<std::atomic<int>>(0);
            seams.drawPort = [draws] { return draws->fetch_add(1) == 0 ? findFreePort() : 70000; };
        }
        auto run = GroupRun::start(replyWith(c.records), c.localHost, seams);
        ASSERT_TRUE(run->waitForEvent("set-up"));
        // Reported after every row, and the listeners of a failed set-up are closed by then.
        const auto events = run->events();
        EXPECT_EQ(events.back(), c.ok ? "set-up ok" : "set-up failed");
        EXPECT_EQ(run->countEvents("row "), c.devices);
        const auto devices = run->devices();
        ASSERT_EQ(devices.size(), c.devices);
        if (c.ok && !devices.empty()) {
            // Serving starts after the report.
            for (const auto& device : devices) {
                Socket client = connectToEndpoint(device);
                ASSERT_TRUE(phone.accept().valid()) << device;
            }
            EXPECT_FALSE(run->finished());
        } else {
            // Nothing to serve: a failed set-up closed its listeners before the report.
            for (const auto& device : devices) {
                EXPECT_TRUE(refuses(device)) << device;
            }
            ASSERT_TRUE(run->waitFinished());
        }
        EXPECT_EQ(run->countEvents("set-up"), 1u);
    }
}

// Emulator ports: adb's server scans 5555 to 5585 on 127.0.0.1, each with its console port one
// below.
bool emulatorPort(int port) {
    return port >= 5554 && port <= 5585;
}

TEST(RelayGroup, PortDrawsLeaveOutWhatAdbScansForEmulators) {
    struct Case {
        const char* name;
        // The seams, counting every draw they make in `draws`.
        std::function<RelaySeams(std::shared_ptr<std::atomic<int>> draws)> seams;
        bool ok;
        int draws;  // exactly, or -1: more than one per record
    };
    // Three draws in four land on an emulator port, the fourth anywhere.
    const auto mostlyEmulator = [](std::shared_ptr<std::atomic<int>> draws) {
        const int i = draws->fetch_add(1);
        return i % 4 == 3 ? drawRandomPort() : 5554 + (i * 7) % 32;
    };
    const auto onlyEmulator = [](std::shared_ptr<std::atomic<int>> draws) {
        return 5554 + (draws->fetch_add(1) * 5) % 32;
    };
    const Case cases[] = {
        {"random source mostly on emulator ports",
         [&](auto draws) {
             RelaySeams seams;
             seams.portSource = [=] { return mostlyEmulator(draws); };
             return seams;
         },
         true, -1},
        {"drawPort gives the last emulator port first",
         [](auto draws) {
             RelaySeams seams;
             seams.drawPort = [=] { return draws->fetch_add(1) == 0 ? 5585 : findFreePort(); };
             return seams;
         },
         true, 3},
        {"random source only on emulator ports",
         [&](auto draws) {
             RelaySeams seams;
             seams.portSource = [=] { return onlyEmulator(draws); };
             return seams;
         },
         false, kMaxFailedPortDraws},
        {"drawPort only on emulator ports",
         [&](auto draws) {
             RelaySeams seams;
             seams.drawPort = [=] { return onlyEmulator(draws); };
             return seams;
         },
         false, kMaxFailedPortDraws},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPhone phone;
        auto draws = std::make_shared<std::atomic<int>>(0);
        auto run = GroupRun::start(
            replyWith({phoneRecord(1, phone.endpoint()), phoneRecord(2, phone.endpoint())}),
            "127.0.0.1", c.seams(draws));
        ASSERT_TRUE(run->waitForEvent("set-up"));
        EXPECT_EQ(run->countEvents("set-up ok"), c.ok ? 1u : 0u);
        const auto devices = run->devices();
        ASSERT_EQ(devices.size(), c.ok ? 2u : 0u);
        for (const auto& device : devices) {
            const int port = std::stoi(device.substr(device.find(':') + 1));
            EXPECT_FALSE(emulatorPort(port)) << device;
            expectJoined(device, phone);
        }
        if (c.draws >= 0) {
            EXPECT_EQ(draws->load(), c.draws);
        } else {
            EXPECT_GT(draws->load(), 2);
        }
    }
}

TEST(RelayGroup, PeerThatFailsTheCheckIsClosedWithoutARemoteConnection) {
    TestPhone phone;
    auto allow = std::make_shared<std::atomic<bool>>(false);
    RelaySeams seams;
    seams.peerAllowed = [allow](const std::string& peer, const std::string& localHost) {
        return allow->load() && peer == "127.0.0.1" && localHost == "127.0.0.1";
    };
    auto run = GroupRun::start(replyWith({phoneRecord(1, phone.endpoint())}), "127.0.0.1", seams);
    ASSERT_TRUE(run->waitForDevices(1));

    Socket stranger = connectToEndpoint(run->devices()[0]);
    const std::string peer = "('127.0.0.1', " + std::to_string(localPort(stranger)) + ")";
    ASSERT_TRUE(run->waitForEvent("line Refused connection from " + peer));
    EXPECT_TRUE(readUntilClosed(stranger));

    // The group goes on serving; the next connection is the first one the phone sees.
    allow->store(true);
    Socket client = connectToEndpoint(run->devices()[0]);
    sendAll(client, "second", 6);
    Socket far = phone.accept();
    ASSERT_TRUE(far.valid());
    std::string got;
    ASSERT_TRUE(readExactly(far, 6, got));
    EXPECT_EQ(got, "second");
    for (const auto& line : run->lines()) {
        EXPECT_NE(line, "New connection from " + peer);
    }
}

#ifndef _WIN32
// Running out of descriptors is made with POSIX resource limits; Windows has no such limit.

// Fills every free descriptor slot below the highest open one, then caps the process at that
// highest one, so that the next descriptor cannot be made. Undone on destruction.
class DescriptorCap {
  public:
    DescriptorCap() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        const int highest = highestOpen();
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            m_fillers.push_back(fd);
            if (fd > highest) {
                break;
            }
        }
        rlimit capped = m_saved;
        capped.rlim_cur = static_cast<rlim_t>(m_fillers.back() + 1);
        setrlimit(RLIMIT_NOFILE, &capped);
    }
    ~DescriptorCap() { release(); }
    void release() {
        setrlimit(RLIMIT_NOFILE, &m_saved);
        for (int fd : m_fillers) {
            close(fd);
        }
        m_fillers.clear();
    }

  private:
    static int highestOpen() {
        int highest = 0;
        for (int fd = 0; fd < 65536; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) {
                highest = fd;
            }
        }
        return highest;
    }
    rlimit m_saved{};
    std::vector<int> m_fillers;
};

TEST(RelayGroup, AcceptOutOfDescriptorsPausesThenServesTheConnection) {
    TestPhone phone;
    auto run = GroupRun::start(replyWith({phoneRecord(1, phone.endpoint())}), "127.0.0.1");
    ASSERT_TRUE(run->waitForEvent("row Samsung-A52-01"));
    // The client's descriptor is made first: with the cap on, only the relay needs a new one.
    Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    const std::string device = run->devices()[0];
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(std::stoi(device.substr(device.find(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    {
        DescriptorCap cap;
        ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
        ASSERT_TRUE(run->clock().waitForSleepers(1));
        EXPECT_EQ(run->clock().pendingWaits(), std::vector<std::chrono::milliseconds>{100ms});
        cap.release();
        run->clock().advance(100ms);
    }
    sendAll(client, "after", 5);
    Socket far = phone.accept();
    ASSERT_TRUE(far.valid());
    std::string got;
    ASSERT_TRUE(readExactly(far, 5, got));
    EXPECT_EQ(got, "after");
    EXPECT_FALSE(run->finished());
}
#endif

}  // namespace
}  // namespace kavori::testing
