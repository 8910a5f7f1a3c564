#pragma once

#include <chrono>
#include <optional>

namespace kavori {

// What is known of one of the tool's endpoints when it leaves the list of an adb server that
// still answers. Times are readings of the keeper's clock.
struct LeavingFacts {
    std::chrono::milliseconds at{0};  // when it left the list
    std::optional<std::chrono::milliseconds>
        lastPhoneFailure;            // its relay's last phone-side failure
    bool revoked = false;            // the tool will never connect it again
    bool toolDisconnecting = false;  // the tool's own disconnect was on its way
};

// Why an endpoint left a list while the server kept answering.
enum class LeftBecause {
    Revoked,           // the tool gave it up (a refused token, the close)
    ToolDisconnected,  // the tool disconnected it to connect it afresh
    PhoneFailed,       // its phone side failed just before: adb dropped it
    TakenOut,          // none of these: someone took it out by hand, and it stays out
};

// A phone-side failure this close before an endpoint left the list explains its leaving.
constexpr std::chrono::milliseconds kFailureExplainsLeaving = std::chrono::seconds(5);
// Endpoints that leave this close before their server goes away left with the server.
constexpr std::chrono::milliseconds kLeftWithServer = std::chrono::seconds(2);

LeftBecause whyLeft(const LeavingFacts& facts);

// Whether an endpoint that left the list at `leftAt` left with its server, which went away at
// `serverLostAt`: it did when the server went within kLeftWithServer after it.
bool leftWithServer(std::optional<std::chrono::milliseconds> leftAt,
                    std::chrono::milliseconds serverLostAt);

}  // namespace kavori
