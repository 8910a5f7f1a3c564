#pragma once

namespace kavori::cli {

// kavori-cli's exit statuses; the README and --help list them.
enum ExitCode : int {
    kExitClean = 0,           // a clean end, Ctrl-C included
    kExitInternal = 1,        // an internal error
    kExitUsage = 2,           // a usage error
    kExitTokenFile = 3,       // the token file is missing or unreadable, or has no non-empty line
    kExitServiceUnasked = 4,  // the service could not be asked for any token at start
    kExitAdbMissing = 5,      // the adb program is not found or does not start
    kExitAllRefused = 6,      // the service refused every token
    kExitRelayAddress = 7,    // doctor: the relay address does not resolve or has no free port
    kExitNoPhoneAnswers = 8,  // doctor: the first rented phone does not answer
    kExitStatusAddress = 9,   // the --status address cannot be listened on
};

}  // namespace kavori::cli
