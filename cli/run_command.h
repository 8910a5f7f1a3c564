#pragma once

#include <memory>
#include <string>

#include "cli/end_request.h"
#include "cli/event_queue.h"
#include "cli/fleet_status.h"
#include "session/environment.h"

namespace kavori::cli {

// kavori-cli run: one press of "load" on `env` (its token file, service, adb program and servers
// set by the caller), then the relays, the three watchers and keeping phones in adb until `end`
// is requested, at any point of the start included; then the tool's endpoints leave adb (within
// 4 s of the request), the "ended" event and those still waiting get 0.5 s more to be written,
// and the run returns, with every event of the run handed to `events` (started by the caller).
// Before anything is opened, a token file that cannot be read or holds no token gives
// kExitTokenFile, and an adb program that does not start kExitAdbMissing (its line names
// `adbPlacesLooked`); once every line is looked up, kExitServiceUnasked when no lookup reached the
// service and kExitAllRefused when the service refused every token. Else kExitClean once ended.
// A line on standard error says why for each failure. Blocks; the session it makes is never
// destroyed (its threads outlive the call). `status`, when given, is told what the events tell
// and must live for the rest of the process.
int runRunCommand(std::shared_ptr<const Environment> env, EndRequest& end, EventQueue& events,
                  const std::string& adbPlacesLooked, FleetStatus* status = nullptr);

}  // namespace kavori::cli
