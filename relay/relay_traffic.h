#pragma once

#include <cstdint>

namespace kavori {

// What the process's relays have carried so far, for a face that shows figures (kavori-cli's
// status page). Every pair and pump of the process counts here; reading is a snapshot of counters
// that go on moving. Any thread; never blocks.
struct RelayTraffic {
    std::uint64_t pairsOpen = 0;       // pairs joined and not yet closed
    std::uint64_t pairsJoined = 0;     // pairs joined since the start
    std::uint64_t bytesToPhone = 0;    // bytes written to phones
    std::uint64_t bytesFromPhone = 0;  // bytes written to adb's side from phones
};
RelayTraffic relayTraffic();

}  // namespace kavori
