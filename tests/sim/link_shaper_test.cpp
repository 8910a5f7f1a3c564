// The emulated link's timing, with made-up times.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/link_shaper.h"

namespace kavori::testing {
namespace {

using sim::LinkShape;
using sim::LinkShaper;
using sim::LinkTime;
using std::chrono::milliseconds;

LinkTime ms(double value) {
    return LinkTime(std::llround(value * 1000000));
}

struct Push {
    double atMs;
    std::string bytes;
};

struct Look {
    double atMs;
    std::string arrived;  // what take() gives at that moment (after the looks before it)
    double nextMs;        // nextArrival() afterwards; -1: the link is empty
};

// A byte arrives at the moment the link has sent it plus the latency, and a burst starts at its
// push or when the link is free, whichever is later. With 10 ms latency, "abc" pushed at 0
// occupies the link until 3, so "d" pushed at 1 is sent by 4 and arrives at 14. After a pause, "b"
// pushed at 50 is sent by 51 and arrives at 61.
TEST(LinkShaper, BytesArriveAfterTheirSerialisationAndTheLatencyInTheirOrder) {
    // 8000 bit/s: one byte per millisecond.
    const struct {
        const char* why;
        LinkShape shape;
        std::vector<Push> pushes;
        std::vector<Look> looks;
    } cases[] = {
        {"no shape: everything at once", {milliseconds(0), 0}, {{5, "abc"}}, {{5, "abc", -1}}},
        {"latency alone holds the whole burst back",
         {milliseconds(10), 0},
         {{0, "abc"}},
         {{9.999, "", 10}, {10, "abc", -1}}},
        {"the rate lets bytes out one by one",
         {milliseconds(0), 8000},
         {{0, "abcd"}},
         {{0.999, "", 1}, {1, "a", 2}, {2.5, "b", 3}, {4, "cd", -1}}},
        {"rate and latency add up",
         {milliseconds(10), 8000},
         {{0, "abc"}},
         {{10.5, "", 11}, {11, "a", 12}, {13, "bc", -1}}},
        {"a later burst waits for the link to be free",
         {milliseconds(10), 8000},
         {{0, "abc"}, {1, "d"}},
         {{13, "abc", 14}, {14, "d", -1}}},
        {"an idle link starts a burst at once",
         {milliseconds(10), 8000},
         {{0, "a"}, {50, "b"}},
         {{11, "a", 61}, {60.9, "", 61}, {61, "b", -1}}},
        {"a burst pushed for later (a held reply) keeps its place ahead of later ones",
         {milliseconds(0), 0},
         {{100, "cnxn"}, {1, "after"}},
         {{99, "", 100}, {100, "cnxnafter", -1}}},
        {"at 100 Mbit/s a byte takes 80 ns",
         {milliseconds(1), 100000000},
         {{0, std::string(1000, 'x')}},
         {{1.00008, std::string(1, 'x'), 1.00016}, {1.08, std::string(999, 'x'), -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LinkShaper link(c.shape);
        // All pushes come before the first look, so the link works from the times it is given,
        // which need not rise from push to push.
        for (const Push& push : c.pushes) {
            link.push(push.bytes, ms(push.atMs));
        }
        for (const Look& look : c.looks) {
            SCOPED_TRACE(look.atMs);
            // Fresh for each look, since take() appends; it then holds just the bytes that arrived
            // since the look before.
            std::string out;
            EXPECT_EQ(link.take(ms(look.atMs), out), look.arrived.size());
            EXPECT_EQ(out, look.arrived);
            const auto next = link.nextArrival();
            if (look.nextMs < 0) {
                EXPECT_FALSE(next.has_value());
                EXPECT_TRUE(link.empty());
            } else {
                ASSERT_TRUE(next.has_value());
                EXPECT_EQ(next->count(), ms(look.nextMs).count());
            }
        }
    }
}

TEST(LinkShaper, AChangedShapeAppliesToLaterBytesOnlyAndNeverReordersThem) {
    LinkShaper link(LinkShape{milliseconds(50), 8000});
    link.push("slow", ms(0));  // arrives at 51..54 ms
    link.setShape(LinkShape{milliseconds(0), 0});
    link.push("fast", ms(1));  // would arrive at once, but not before "slow"
    EXPECT_EQ(link.queued(), 8u);
    std::string out;
    link.take(ms(10), out);
    EXPECT_EQ(out, "");
    // A byte counts as arrived at its exact time: 's' at 51 and 'l' at 52.
    link.take(ms(52), out);
    EXPECT_EQ(out, "sl");
    // 'w' arrives at 54, and "fast" was held back to that same moment, so both come out in one
    // take.
    link.take(ms(54), out);
    EXPECT_EQ(out, "slowfast");
    EXPECT_TRUE(link.empty());
}

TEST(LinkShaper, AStreamOfPushesKeepsTheRate) {
    // 1000 pushes of 100 bytes, one every 0.1 ms, over a link that carries 100 bytes per ms:
    // the last byte arrives at 1000 ms + latency, whatever the pushes' own pace.
    LinkShaper link(LinkShape{milliseconds(5), 800000});
    // The last push is at 99.9 ms, but the link needs 1000 ms for the 100000 bytes, so nearly all
    // of them queue up. A small rounding error in each push would add up over the thousand.
    for (int i = 0; i < 1000; ++i) {
        link.push(std::string(100, 'x'), ms(i * 0.1));
    }
    std::string out;
    // One byte takes 0.01 ms at this rate, so 0.01 ms before the end exactly one byte is still on
    // its way.
    link.take(ms(1004.99), out);
    EXPECT_EQ(out.size(), 99999u);
    link.take(ms(1005), out);
    EXPECT_EQ(out.size(), 100000u);
    EXPECT_TRUE(link.empty());
}

}  // namespace
}  // namespace kavori::testing
