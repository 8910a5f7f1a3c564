#pragma once

#include <functional>
#include <memory>
#include <string>

#include "adb/adb_run_queue.h"
#include "adb/kill_command.h"
#include "adb/process_runner.h"
#include "base/clock.h"
#include "relay/host_resolver.h"
#include "service/http_transport.h"

namespace kavori {

// Everything the controller reaches outside the process. main() builds the real one from the fixed
// locations; tests pass fakes or loopback servers. Nothing here is configurable by a user.
struct Environment {
    std::shared_ptr<HttpTransport> http;
    std::shared_ptr<ProcessRunner> processes;
    // How long each kind of child may run (real values by default; tests shorten them).
    ChildDeadlines childDeadlines;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<HostResolver> resolver;
    std::string programDirectory;  // the executable's folder
    std::string tokenFile;         // programDirectory + "/bin/token.txt"
    std::string adbProgram;
    std::string serviceBaseUrl;
    std::string vendorPageUrl;
    KillCommand killCommand;
    std::string adbImageName;   // "adb.exe" / "adb"
    std::string toolImageName;  // "kavori.exe" / "kavori"
    // Ask the system to open a document with its associated application / an address in the
    // default browser. The path or address is one argument; no shell sees it.
    std::function<void(const std::string&)> openDocument;
    std::function<void(const std::string&)> openUrl;
};

// The real environment for an executable in `programDirectory`, with the build-time service and
// vendor addresses.
std::shared_ptr<Environment> makeRealEnvironment(const std::string& programDirectory);

}  // namespace kavori
