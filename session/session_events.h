#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/lookup_result.h"
#include "session/admission_order.h"

namespace kavori {

// A device row as a face shows it: the phone's name, the local relay endpoint, and the texts of
// its expiry and status; then where it comes from: its token, the token's line in the file
// (1, 2, ...; 0 for a group of its own) and the port of the adb server it goes to.
struct DeviceRow {
    std::string name;
    std::string endpoint;
    std::string expiry;
    std::string status;
    std::string token;
    int line = 0;
    int adbPort = 0;
};

// How one token line of a press went: its lookup, then its relay group.
struct LineOutcome {
    std::string token;
    int line = 0;  // 1, 2, ...
    LookupResult::Kind kind = LookupResult::Kind::Sai_Token;
    bool serviceAnswered = false;  // false: no reply, or one that is not the service's
    int phones = 0;                // records in the reply
    std::string reason;            // why the lookup failed, when it did
};

// What the session reports to its face (the window, a command line). Each call comes on the
// thread named beside it and must return soon: a face hands the work on (the window posts it to
// its GUI thread).
class SessionEvents {
  public:
    virtual ~SessionEvents() = default;
    // A relay was set up for a rented phone (relay group's thread), after its adb connect was
    // queued.
    virtual void rowAdded(const DeviceRow& row) = 0;
    // The announcement's new text, empty after a failed request (announcement poller's thread).
    virtual void announcementChanged(const std::string& text) = 0;
    // An expiry warning for a token (expiry watcher's thread).
    virtual void expiryWarning(const std::string& text) = 0;

    // The rest have empty defaults: the window shows none of them.
    // A token line was looked up (load worker's thread), before its relay group starts.
    virtual void lineLookedUp(const LineOutcome&) {}
    // A token line's relay group could not be set up: its listeners are closed (relay group's
    // thread).
    virtual void setUpFailed(const std::string& /*token*/, int /*line*/) {}
    // Every line of a press is set up; `leftOut` are the endpoints left out of the server on
    // `adbPort`, for `reason`: its device limit `limit`, or the size of its listings (the
    // keeper's thread of the moment; once per press and server).
    virtual void pressSetUp(std::uint64_t /*press*/, int /*adbPort*/, int /*limit*/,
                            const std::vector<std::string>& /*leftOut*/, LeftOutReason /*reason*/) {
    }
    // An endpoint left out of the server on `fromPort` goes to the one on `toPort`, which has room
    // for it now (its measurements showed shorter lines than the first guess); its connect
    // follows (the keeper's thread of the moment).
    virtual void endpointMoved(const std::string& /*endpoint*/, int /*fromPort*/, int /*toPort*/) {}
    // Whether the face wants adbStateChanged: the lists are compared only for one that does.
    virtual bool followsAdbStates() const { return false; }
    // The state adb lists one of the tool's endpoints in changed: adb's own text ("device",
    // "offline", ...), or "absent" when it left the list or its server went away (tracker's
    // thread).
    virtual void adbStateChanged(const std::string& /*endpoint*/, int /*adbPort*/,
                                 const std::string& /*state*/) {}
    // An endpoint is connected again, or at last, and why (any thread).
    virtual void reconnecting(const std::string& /*endpoint*/, int /*adbPort*/,
                              const std::string& /*reason*/) {}
    // The service refused a token: its endpoints on the adb server on `adbPort` are disconnected
    // from it, once per server that holds some (liveness watcher's thread). Told once per token
    // and press: the watcher goes on disconnecting them at each of its passes while the token
    // stays refused, and tells again only after the service has taken the token meanwhile.
    virtual void tokenDisconnected(const std::string& /*token*/, int /*adbPort*/,
                                   const std::vector<std::string>& /*endpoints*/,
                                   const std::string& /*reason*/) {}
};

}  // namespace kavori
