// The keeper's rules without its lock and threads: the order of room in adb, and why an endpoint
// left a list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/admission_order.h"
#include "session/endpoint_leaving.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

std::shared_ptr<AdmissionEntry> entry(std::uint64_t press, int line, int record,
                                      const std::string& name) {
    auto made = std::make_shared<AdmissionEntry>();
    made->endpoint = name;
    made->place = {press, line, record};
    return made;
}

std::vector<std::string> names(const std::vector<Admitted>& admitted) {
    std::vector<std::string> out;
    for (const Admitted& one : admitted) {
        out.push_back(one.endpoint + (one.wasLeftOut ? "*" : ""));
    }
    return out;
}

TEST(AdmissionOrder, RoomGoesInPressLineAndRecordOrderOnlyOnceEarlierLinesAreSetUp) {
    AdmissionOrder order;
    const std::uint64_t first = order.beginPress(2);
    const std::uint64_t second = order.beginPress(1);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // Added out of order: the order is the places', not the calls'.
    order.add(entry(second, 0, 0, "c0"));
    order.add(entry(first, 1, 1, "b1"));
    order.add(entry(first, 1, 0, "b0"));
    order.add(entry(first, 0, 0, "a0"));

    // Line 0 of the first press is at the head: it needs nothing before it. Line 1 waits for
    // line 0, and everything after it waits too.
    EXPECT_EQ(names(order.fill(10)), (std::vector<std::string>{"a0"}));
    EXPECT_FALSE(order.lineSetUp(first, 0));  // one line of the press is still open
    // Room for one: b0 gets it, b1 is left out; c0 still waits for the first press.
    EXPECT_EQ(names(order.fill(1)), (std::vector<std::string>{"b0"}));
    EXPECT_EQ(order.leftOut(), (std::vector<std::string>{"b1", "c0"}));
    EXPECT_TRUE(order.lineSetUp(first, 1));   // the press's last line
    EXPECT_FALSE(order.lineSetUp(first, 1));  // told twice
    EXPECT_FALSE(order.lineSetUp(first, 2));  // no such line
    EXPECT_FALSE(order.lineSetUp(7, 0));      // no such press
    const PressSummary summary = order.summary(first);
    EXPECT_EQ(summary.total, 3);
    EXPECT_EQ(summary.admitted, 2);
    EXPECT_EQ(summary.leftOut, (std::vector<std::string>{"b1"}));

    // Room frees up: the one left out goes first, and says it had been left out.
    EXPECT_EQ(names(order.fill(5)), (std::vector<std::string>{"b1*", "c0"}));
    EXPECT_TRUE(order.leftOut().empty());
}

TEST(AdmissionOrder, ARevokedEndpointTakesNoRoomAndARestartReadmitsInOrderAsFarAsRoomGoes) {
    AdmissionOrder order;
    const std::uint64_t press = order.beginPress(1);
    std::vector<std::shared_ptr<AdmissionEntry>> entries;
    for (int record = 0; record < 4; ++record) {
        entries.push_back(entry(press, 0, record, "e" + std::to_string(record)));
        order.add(entries.back());
    }
    entries[1]->revoked = true;
    EXPECT_EQ(names(order.fill(2)), (std::vector<std::string>{"e0", "e2"}));
    EXPECT_EQ(order.leftOut(), (std::vector<std::string>{"e3"}));

    // After a restart two need room again and there is room for one: the first keeps it, the
    // other waits, ahead of those left out later.
    const auto needsRoom = [](const AdmissionEntry& e) { return e.admitted; };
    EXPECT_EQ(order.readmit(1, needsRoom), (std::vector<std::string>{"e0"}));
    EXPECT_FALSE(entries[2]->admitted);
    EXPECT_TRUE(entries[2]->leftOut);
    EXPECT_EQ(order.leftOut(), (std::vector<std::string>{"e2", "e3"}));
    EXPECT_EQ(order.summary(press).leftOut, (std::vector<std::string>{"e2", "e3"}));
}

// Only endpoints refused room can go to another server: one that waits for its line to be set up
// gets room where it is.
TEST(AdmissionOrder, WaitingEndpointsCanBeTakenForAnotherServerFirstInOrderFirst) {
    AdmissionOrder order;
    const std::uint64_t press = order.beginPress(2);
    for (int record = 0; record < 5; ++record) {
        order.add(entry(press, 0, record, "e" + std::to_string(record)));
    }
    order.add(entry(press, 1, 0, "e5"));  // line 0 is not set up yet
    EXPECT_EQ(names(order.fill(2)), (std::vector<std::string>{"e0", "e1"}));
    EXPECT_EQ(order.waiting(), 4);
    const auto take = [&](int count) {
        std::vector<std::string> taken;
        for (const auto& one : order.takeWaiting(count)) {
            taken.push_back(one->endpoint);
        }
        return taken;
    };
    EXPECT_EQ(take(2), (std::vector<std::string>{"e2", "e3"}));
    EXPECT_EQ(order.waiting(), 2);
    EXPECT_EQ(order.leftOut(), (std::vector<std::string>{"e4", "e5"}));
    EXPECT_EQ(take(5), (std::vector<std::string>{"e4"}));
    EXPECT_EQ(order.leftOut(), (std::vector<std::string>{"e5"}));
    EXPECT_EQ(order.summary(press).total, 3);  // the taken ones are this order's no longer
}

TEST(EndpointLeaving, WhyAnEndpointLeftAListThatTheServerKeptAnswering) {
    struct Case {
        const char* what;
        LeavingFacts facts;
        LeftBecause expected;
    };
    const milliseconds at = 100s;
    const Case cases[] = {
        {"no failure, no disconnect of the tool's",
         {at, std::nullopt, false, false},
         LeftBecause::TakenOut},
        {"a phone failure 5 s before", {at, at - 5s, false, false}, LeftBecause::PhoneFailed},
        {"a phone failure at the same moment", {at, at, false, false}, LeftBecause::PhoneFailed},
        {"a phone failure just over 5 s before",
         {at, at - 5001ms, false, false},
         LeftBecause::TakenOut},
        {"the tool's own disconnect",
         {at, std::nullopt, false, true},
         LeftBecause::ToolDisconnected},
        {"revoked, whatever else", {at, at - 1s, true, true}, LeftBecause::Revoked},
        {"the tool's disconnect beside an old failure",
         {at, at - 60s, false, true},
         LeftBecause::ToolDisconnected},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(whyLeft(c.facts), c.expected) << c.what;
    }
}

TEST(EndpointLeaving, AnEndpointLeftWithItsServerWhenTheServerWentWithinTwoSeconds) {
    struct Case {
        std::optional<milliseconds> leftAt;
        milliseconds serverLostAt;
        bool expected;
    };
    const Case cases[] = {
        {10s, 12s, true},  {10s, 10s, true},           {10s, 12001ms, false},
        {10s, 70s, false}, {std::nullopt, 10s, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(leftWithServer(c.leftAt, c.serverLostAt), c.expected)
            << (c.leftAt ? c.leftAt->count() : -1) << " / " << c.serverLostAt.count();
    }
}

}  // namespace
}  // namespace kavori
