// The emulated phones over real TCP, driven by a minimal adb host, and their faults.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "diagnostic_capture.h"
#include "raw_adb_host.h"
#include "sim_fixture.h"

namespace kavori::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// A ceiling for things that should happen: the waits return as soon as the message or the close
// arrives, so the full five seconds are spent when something is wrong.
constexpr milliseconds kPatience(5000);
// How long a phone that should not answer is given to show that it does not.
constexpr milliseconds kQuietSpell(300);

// Keys are phone numbers as strings. A value is a fault's name, or an object that adds when it
// starts (after_ms) and how long it lasts (for_ms).
json faults(const json& byPhone) {
    return json{{"phone_faults", byPhone}};
}

// Connects to `port` and completes the handshake; fails the test when the phone does not answer
// with `model` (by default the model of a phone that no record names).
std::unique_ptr<RawAdbHost> handshake(int port, int phone, const std::string& model = "") {
    // The port alone decides which phone is reached; the phone number serves the messages and the
    // default model. The checks are non-fatal, so the host is returned even after a failed
    // handshake.
    auto host = std::make_unique<RawAdbHost>(port);
    host->send(hostConnect());
    const auto reply = host->next(kPatience);
    EXPECT_TRUE(reply.has_value()) << "phone " << phone << " did not answer";
    if (reply) {
        EXPECT_EQ(reply->header.command, sim::kAdbCnxn);
        const std::string expected =
            model.empty() ? "Kavori-Phone-" + std::to_string(phone) : model;
        // The semicolons on both sides make the match exact: without the last one, Kavori-Phone-1
        // would also match the banner of Kavori-Phone-10.
        EXPECT_NE(reply->payload.find(";ro.product.model=" + expected + ";"), std::string::npos)
            << reply->payload;
    }
    return host;
}

// The output of `command` run on the phone behind `host` (handshake done) as stream `hostId`.
std::string shellOutput(RawAdbHost& host, const std::string& command, std::uint32_t hostId) {
    // The service name goes out with its terminating NUL as a real payload byte. The next message
    // is taken as the answer to this OPEN, so nothing else may be under way on the connection.
    host.send(packet(sim::kAdbOpen, hostId, 0, "shell:" + command + '\0'));
    const auto okay = host.next(kPatience);
    if (!okay || okay->header.command != sim::kAdbOkay) {
        return "<refused>";
    }
    std::string output;
    // In the adb protocol the sender of a WRTE waits for an OKAY before it sends more, so each
    // piece is acknowledged to the phone's own stream id, which is arg0 of its first OKAY. A
    // timeout ends the loop just as CLSE does, and the caller then gets the output so far.
    for (;;) {
        const auto reply = host.next(kPatience);
        if (!reply || reply->header.command != sim::kAdbWrte) {
            return output;  // CLSE, or nothing more
        }
        output += reply->payload;
        host.send(packet(sim::kAdbOkay, hostId, okay->header.arg0));
    }
}

int openConnections(const SimProcess& sim, int phone) {
    return sim.status()["connections"][phone].get<int>();
}

TEST(SimPhones, EachPhoneReportsTheNameTheServiceGivesItAndARenameAsItComes) {
    // Phones 0 and 1 get names whose parts are joined with dashes. Phone 2 is in no record and
    // keeps its default model.
    const json named = {{"tokens",
                         {{"tok",
                           {{"phones",
                             {{{"phone", 0}, {"name", {"Samsung", "A52", "01"}}},
                              {{"phone", 1}, {"name", {"Máy", "A;B=C:D", "07"}}}}}}}}}};
    auto sim = SimProcess::start(named, 3);
    EXPECT_EQ(sim->state()["phones"][0]["model"], "Samsung-A52-01");
    EXPECT_EQ(sim->state()["phones"][1]["model"], "Máy-A;B=C:D-07");
    EXPECT_EQ(sim->state()["phones"][2]["model"], "Kavori-Phone-2");
    auto first = handshake(sim->phonePorts()[0], 0, "Samsung-A52-01");
    // The banner separates its properties with these very characters, so ; = and : in a name
    // arrive there as underscores: A;B=C:D becomes A_B_C_D. The state above and getprop below give
    // the name unchanged.
    auto second = handshake(sim->phonePorts()[1], 1, "Máy-A_B_C_D-07");
    handshake(sim->phonePorts()[2], 2);
    EXPECT_EQ(shellOutput(*second, "getprop ro.product.model", 1), "Máy-A;B=C:D-07\n");

    // The service renames phone 0: getprop says so at once on the open connection, and the
    // next connection's banner carries the new name.
    json renamed = named;
    renamed["tokens"]["tok"]["phones"][0]["name"] = {"Oppo", "A15", "04"};
    sim->setScenario(renamed);
    EXPECT_EQ(shellOutput(*first, "getprop ro.product.model", 1), "Oppo-A15-04\n");
    handshake(sim->phonePorts()[0], 0, "Oppo-A15-04");
}

TEST(SimPhones, ASilentPhoneAcceptsButAnswersOnlyOnceTheFaultIsLifted) {
    auto sim = SimProcess::start(faults({{"1", "silent"}}), 2);
    RawAdbHost quiet(sim->phonePorts()[1]);
    quiet.send(hostConnect());
    handshake(sim->phonePorts()[0], 0);  // the other phone answers meanwhile
    EXPECT_FALSE(quiet.next(kQuietSpell).has_value());
    // next() also returns nothing when the peer has closed, so this count is what tells a silent
    // phone from one that dropped the connection.
    EXPECT_EQ(openConnections(*sim, 1), 1);
    sim->setScenario(json::object());
    // No second CNXN is sent: the answer is to the one the phone received while it was silent.
    const auto reply = quiet.next(kPatience);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.command, sim::kAdbCnxn);
}

TEST(SimPhones, ADroppingPhoneClosesItsConnectionsAndEveryNewOne) {
    auto sim = SimProcess::start(json::object(), 2);
    auto first = handshake(sim->phonePorts()[0], 0);
    auto other = handshake(sim->phonePorts()[1], 1);
    sim->setScenario(faults({{"0", "drop"}}));
    EXPECT_TRUE(first->closedWithin(kPatience));
    // The constructor must not throw here: a dropping phone still accepts the connection and then
    // closes it, while a refusing one fails the connect itself.
    RawAdbHost later(sim->phonePorts()[0]);
    EXPECT_TRUE(later.closedWithin(kPatience));
    EXPECT_EQ(openConnections(*sim, 0), 0);
    // A zero wait is enough, because phone 0's connections have already been seen to close, so the
    // fault is in force by now.
    EXPECT_FALSE(other->closedWithin(milliseconds(0)));
    EXPECT_EQ(openConnections(*sim, 1), 1);
    sim->setScenario(json::object());
    handshake(sim->phonePorts()[0], 0);
}

TEST(SimPhones, ARefusingPhoneRefusesConnectsUntilTheFaultIsLifted) {
    // A fault in the first scenario is in force before the ports are made known.
    auto sim = SimProcess::start(faults({{"0", "refuse"}}), 2);
    EXPECT_THROW(RawAdbHost{sim->phonePorts()[0]}, std::runtime_error);
    // The refusing phone keeps its port: no other program can listen there meanwhile.
    {
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(other, 0);
        // With SO_REUSEADDR, old connections in TIME_WAIT do not make bind fail, so a failure
        // means that a socket still holds the port.
        const int on = 1;
        ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(sim->phonePorts()[0]));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound =
            ::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(other);
        EXPECT_FALSE(bound) << "port " << sim->phonePorts()[0];
    }
    const int port = sim->phonePorts()[1];
    auto before = handshake(port, 1);
    sim->setScenario(faults({{"1", "refuse"}}));
    // The braces matter: as a statement, RawAdbHost(port) would declare a variable named port
    // instead of connecting.
    EXPECT_THROW(RawAdbHost{port}, std::runtime_error);
    // A connection made before the fault goes on working.
    before->send(packet(sim::kAdbOpen, 1, 0, "shell:echo still here"));
    const auto okay = before->next(kPatience);
    ASSERT_TRUE(okay.has_value());
    EXPECT_EQ(okay->header.command, sim::kAdbOkay);
    const auto output = before->next(kPatience);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->payload, "still here\n");
    sim->setScenario(json::object());
    handshake(port, 1);
}

TEST(SimPhones, AFaultWrittenToTheFileTakesEffectWithoutAnyRequest) {
    auto sim = SimProcess::start(json::object(), 1);
    auto host = handshake(sim->phonePorts()[0], 0);
    { std::ofstream(sim->scenarioPath(), std::ios::trunc) << faults({{"0", "drop"}}).dump(); }
    // Nobody asks the service anything: the simulator's own look at the file does it.
    EXPECT_TRUE(host->closedWithin(kPatience));
}

using SteadyClock = std::chrono::steady_clock;

// The cast rounds down, so 499.9 ms counts as 499 and a lower bound of 500 cannot pass early.
milliseconds since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
}

// Connects without sending a CNXN. When the phone is up, the probe is a real connection to it for
// as long as this call lasts.
bool refuses(int port) {
    try {
        RawAdbHost probe(port);
        return false;
    } catch (const std::runtime_error&) {
        return true;
    }
}

TEST(SimPhones, ADownPhoneCutsItsConnectionsAndRefusesConnectsUntilItIsBack) {
    auto sim = SimProcess::start(json::object(), 2);
    const int port = sim->phonePorts()[0];
    auto live = handshake(port, 0);
    auto other = handshake(sim->phonePorts()[1], 1);
    sim->setScenario(faults({{"0", "down"}}));
    // Waiting for the cut comes first: it shows that the fault has taken effect before the port is
    // probed.
    EXPECT_TRUE(live->closedWithin(kPatience));
    EXPECT_TRUE(refuses(port));
    EXPECT_EQ(openConnections(*sim, 0), 0);
    EXPECT_FALSE(other->closedWithin(milliseconds(0)));
    EXPECT_EQ(shellOutput(*other, "echo up", 1), "up\n");
    // Lifted: the same port listens again.
    sim->setScenario(json::object());
    handshake(port, 0);
}

TEST(SimPhones, AScheduledDownComesAndGoesByItself) {
    constexpr milliseconds kAfter(500);
    constexpr milliseconds kFor(3000);
    auto sim = SimProcess::start(json::object(), 2);
    const int port = sim->phonePorts()[0];
    auto live = handshake(port, 0);
    // Taken before the scenario is sent, so the time measured is never shorter than the schedule's
    // own and the lower bounds below hold.
    const auto start = SteadyClock::now();  // the schedule starts later than this
    sim->setScenario(faults(
        {{"0", {{"fault", "down"}, {"after_ms", kAfter.count()}, {"for_ms", kFor.count()}}}}));
    EXPECT_TRUE(live->closedWithin(kAfter + kPatience));
    EXPECT_GE(since(start), kAfter);
    // The listener closed with the cut, for kFor.
    EXPECT_TRUE(refuses(port));
    EXPECT_TRUE(eventually([&] { return !refuses(port); }, kFor + kPatience));
    // The phone may be back no sooner than 500 + 3000 = 3500 ms after the start.
    EXPECT_GE(since(start), kAfter + kFor);
    auto again = handshake(port, 0);
    // Rewriting the scenario for another phone leaves the finished schedule alone: no new down.
    sim->setScenario(
        faults({{"0", {{"fault", "down"}, {"after_ms", kAfter.count()}, {"for_ms", kFor.count()}}},
                {"1", "drop"}}));
    // Watches for 500 + 300 = 800 ms, long enough for a schedule that had started again to cut the
    // connection at 500 ms.
    EXPECT_FALSE(again->closedWithin(kAfter + kQuietSpell));
}

TEST(SimPhones, ThePhoneAnswersTheHandshakeLateAndItsLinkSetsThePace) {
    constexpr milliseconds kDelay(400);
    constexpr milliseconds kLatency(100);
    constexpr int kRateBps = 800000;  // 100 kB/s
    constexpr int kBulk = 50000;      // 500 ms at that rate
    // The "*" entry covers phones without an entry of their own. Phone 1 has one, so the
    // ten-minute delay does not apply to it.
    const json links = {{"phone_links",
                         {{"*", {{"handshake_delay_ms", 600000}}},
                          {"1",
                           {{"handshake_delay_ms", kDelay.count()},
                            {"latency_ms", kLatency.count()},
                            {"rate_bps", kRateBps}}}}}};
    auto sim = SimProcess::start(links, 2);
    RawAdbHost held(sim->phonePorts()[0]);  // "*": ten minutes late
    held.send(hostConnect());

    RawAdbHost far(sim->phonePorts()[1]);
    auto start = SteadyClock::now();
    far.send(hostConnect());
    const auto reply = far.next(kDelay + 2 * kLatency + kPatience);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.command, sim::kAdbCnxn);
    // The latency counts once each way: 400 + 2 * 100 = 600 ms at the earliest.
    EXPECT_GE(since(start), kDelay + 2 * kLatency);
    EXPECT_FALSE(held.next(kQuietSpell).has_value());

    start = SteadyClock::now();
    const std::string bulk = shellOutput(far, "kavori-bulk " + std::to_string(kBulk), 1);
    EXPECT_EQ(bulk.size(), std::size_t(kBulk));
    // Bytes times 8 bits times 1000 ms, over the rate: 50000 * 8000 / 800000 = 500 ms. With the
    // latency for the OPEN going out and the output coming back, that makes at least 700 ms.
    EXPECT_GE(since(start), 2 * kLatency + milliseconds(kBulk * 8000LL / kRateBps));

    // Without the "*" entry, a new connection is answered at once.
    sim->setScenario(json::object());
    handshake(sim->phonePorts()[0], 0);
}

TEST(SimPhones, TheCommandLineSetsEveryLinkUnlessTheScenarioNamesThePhone) {
    const json scenario = {{"phone_links", {{"1", {{"handshake_delay_ms", 0}}}}}};
    auto sim = SimProcess::start(scenario, 2, {"--handshake-delay-ms", "600000"});
    RawAdbHost held(sim->phonePorts()[0]);
    held.send(hostConnect());
    // Phone 1's own zero delay beats the command line's ten minutes. Its finished handshake also
    // shows that the simulator is answering while phone 0 holds back.
    handshake(sim->phonePorts()[1], 1);
    EXPECT_FALSE(held.next(kQuietSpell).has_value());
}

TEST(SimPhones, AThousandPhonesRunInOneProcessWithFewThreads) {
    constexpr int kPhones = 1000;
    auto sim = SimProcess::start(json::object(), kPhones);
    const std::vector<int> ports = sim->phonePorts();
    ASSERT_EQ(ports.size(), std::size_t(kPhones));
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), std::size_t(kPhones));
    std::vector<std::unique_ptr<RawAdbHost>> hosts;
    // Every CNXN is sent before any reply is read, and the vector keeps the hosts alive, so all
    // thousand connections are open together.
    for (int phone = 0; phone < kPhones; ++phone) {
        hosts.push_back(std::make_unique<RawAdbHost>(ports[phone]));
        hosts.back()->send(hostConnect());
    }
    int answered = 0;
    for (int phone = 0; phone < kPhones; ++phone) {
        const auto reply = hosts[phone]->next(kPatience);
        // Adds 1 for a reply that carries this phone's own name. The closing semicolon keeps phone
        // 1 from matching phone 10.
        answered += reply && reply->payload.find("Kavori-Phone-" + std::to_string(phone) + ";") !=
                                 std::string::npos;
    }
    EXPECT_EQ(answered, kPhones);
    std::ifstream status("/proc/" + std::to_string(sim->pid()) + "/status");
    std::string line;
    // Stays -1 if the status file cannot be read or has no such line. The check for more than zero
    // catches that, as -1 would pass the check for fewer than 100.
    int threads = -1;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // Skips the eight characters of "Threads:"; stoi passes over the blanks that follow.
            // The hosts are still connected here, so this is the count under full load.
            threads = std::stoi(line.substr(8));
        }
    }
    EXPECT_GT(threads, 0);
    EXPECT_LT(threads, 100) << "threads grow with the phones";
}

}  // namespace
}  // namespace kavori::testing
