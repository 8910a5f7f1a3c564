/*
 * Checks a registry that keeps, for each token, the list of endpoints registered under it: entries
 * are appended in call order, repeats stay, and a lookup gives the caller a list of its own. The
 * first two tests use one thread. The last one shares a single registry between eight threads
 * without any lock in the test, so the registry has to order the calls itself.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/device_registry.h"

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

TEST(DeviceRegistry, CopyIsDetachedFromLaterRegistrations) {
    DeviceRegistry registry;
    registry.registerEndpoint("tok", "a:1");
    auto copy = registry.endpointsOf("tok");
    registry.registerEndpoint("tok", "a:2");
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(registry.endpointsOf("tok").size(), 2u);
}

TEST(DeviceRegistry, ConcurrentWritersAndReadersLoseNothing) {
    DeviceRegistry registry;
    constexpr int kWriters = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&registry, w] {
            for (int i = 0; i < kEach; ++i) {
                registry.registerEndpoint("tok", std::to_string(w) + ":" + std::to_string(i));
                // The result is dropped on purpose: the call is there so that lookups overlap the
                // appends of the other threads.
                registry.endpointsOf("tok");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    auto all = registry.endpointsOf("tok");
    ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kEach));
    // Each writer's own entries stay in the order it wrote them.
    std::vector<int> next(kWriters, 0);
    // An entry "3:17" came from writer 3 as its 18th, so next[3] must be 17 here and becomes 18.
    for (const auto& endpoint : all) {
        int w = std::stoi(endpoint.substr(0, endpoint.find(':')));
        EXPECT_EQ(std::stoi(endpoint.substr(endpoint.find(':') + 1)), next[w]++);
    }
}

}  // namespace
}  // namespace kavori
