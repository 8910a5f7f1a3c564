#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/event_lines.h"
#include "session/environment.h"

namespace kavori::cli {

// What kavori-cli doctor looks at: the environment's token file, service, adb program, first
// server port, device limit, process runner and resolver.
struct DoctorSettings {
    std::string adbPlacesLooked;  // where the adb program was looked for ("A, then B")
    std::string version;          // the tool's version line
};

// kavori-cli doctor: one "check" event per check, in this order, after a "version" event:
//  1. token_file: found, readable, its tokens and lines, and whether others may read it;
//  2. service: whether it answered, then one line per token with its answer and phones;
//  3. adb: the program and where it was found, its version; the server on the port (its
//     version, its devices, its listings' sizes against the limits), asked through the host
//     protocol only, so no server is started;
//  4. relay_address: what the host name resolves to, loopback or LAN, and a free port on it;
//  5. phone: the first rented phone's remote endpoint taking a TCP connect, and how long it took.
// Each says "ok", "warn" (holds, but worth a look) or "fail". It opens no relay, connects
// nothing in adb, starts or kills no adb server and writes no file; tokens are masked. A last
// "doctor" event names the status. Returns 0 when nothing failed, else the status of the first
// part that failed: kExitTokenFile, kExitServiceUnasked or kExitAllRefused, kExitAdbMissing,
// kExitRelayAddress, kExitNoPhoneAnswers. A part that needs an earlier one (the service needs
// tokens, the phone a rented one) is skipped, with a line, when that one failed.
int runDoctorCommand(const Environment& env, const DoctorSettings& settings,
                     const std::function<void(const CliEvent&)>& report);

// A doctor event as a person reads it: "ok    adb          ..." (result, part, text), or the
// version line, or the closing sentence.
std::string doctorTextLine(const CliEvent& event);

}  // namespace kavori::cli
