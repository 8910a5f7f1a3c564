#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "session/device_registry.h"

namespace kavori {
namespace {

TEST(DeviceRegistry, KeepsEveryRegistrationInOrderWithoutDeduplicating) {
    DeviceRegistry registry;
    EXPECT_TRUE(registry.endpointsOf("tok").empty());
    registry.registerEndpoint("tok", "127.0.0.1:2000");
    registry.registerEndpoint("tok", "127.0.0.1:3000");
    registry.registerEndpoint("tok", "127.0.0.1:2000");
    registry.registerEndpoint("other", "127.0.0.1:4000");
    EXPECT_EQ(registry.endpointsOf("tok"),
              (std::vector<std::string>{"127.0.0.1:2000", "127.0.0.1:3000", "127.0.0.1:2000"}));
    EXPECT_EQ(registry.endpointsOf("other"), std::vector<std::string>{"127.0.0.1:4000"});
    EXPECT_TRUE(registry.endpointsOf("").empty());
}

// Writers append while a reader takes copies: nothing is lost, each writer's entries keep their
// order, and every copy is a whole snapshot, a prefix of the final list that later
// registrations left as it was.
TEST(DeviceRegistry, ConcurrentWritersAndReadersLoseNothing) {
    DeviceRegistry registry;
    constexpr int kWriters = 8;
    constexpr int kEach = 500;
    std::vector<std::vector<std::string>> snapshots;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&registry, w] {
            for (int i = 0; i < kEach; ++i) {
                registry.registerEndpoint("tok", std::to_string(w) + ":" + std::to_string(i));
                registry.endpointsOf("tok");
            }
        });
    }
    threads.emplace_back([&registry, &snapshots] {
        for (int i = 0; i < 200; ++i) {
            snapshots.push_back(registry.endpointsOf("tok"));
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    auto all = registry.endpointsOf("tok");
    ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kEach));
    // Each writer's own entries stay in the order it wrote them.
    std::vector<int> next(kWriters, 0);
    for (const auto& endpoint : all) {
        int w = std::stoi(endpoint.substr(0, endpoint.find(':')));
        EXPECT_EQ(std::stoi(endpoint.substr(endpoint.find(':') + 1)), next[w]++);
    }
    size_t previous = 0;
    for (const auto& snapshot : snapshots) {
        ASSERT_LE(snapshot.size(), all.size());
        EXPECT_GE(snapshot.size(), previous);
        EXPECT_TRUE(std::equal(snapshot.begin(), snapshot.end(), all.begin()));
        previous = snapshot.size();
    }
}

}  // namespace
}  // namespace kavori
