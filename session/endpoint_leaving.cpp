#include "session/endpoint_leaving.h"

namespace kavori {

LeftBecause whyLeft(const LeavingFacts& facts) {
    if (facts.revoked) {
        return LeftBecause::Revoked;
    }
    if (facts.toolDisconnecting) {
        return LeftBecause::ToolDisconnected;
    }
    if (facts.lastPhoneFailure && facts.at - *facts.lastPhoneFailure <= kFailureExplainsLeaving) {
        return LeftBecause::PhoneFailed;
    }
    return LeftBecause::TakenOut;
}

bool leftWithServer(std::optional<std::chrono::milliseconds> leftAt,
                    std::chrono::milliseconds serverLostAt) {
    return leftAt && serverLostAt - *leftAt <= kLeftWithServer;
}

}  // namespace kavori
