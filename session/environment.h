#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "adb/adb_commands.h"
#include "adb/adb_limits.h"
#include "adb/adb_program.h"
#include "adb/child_deadlines.h"
#include "adb/kill_command.h"
#include "adb/process_runner.h"
#include "base/clock.h"
#include "net/host_resolver.h"
#include "service/http_transport.h"
#include "session/adb_keeper.h"

namespace kavori {

// Everything the session reaches outside the process. The window program builds the real one from
// the fixed locations (makeRealEnvironment), and nothing of it is configurable by the window's
// user; kavori-cli builds it from the same system parts and sets the token file, the service, the
// adb program and its servers from its command line; tests pass fakes or loopback servers.
struct Environment {
    std::shared_ptr<HttpTransport> http;
    std::shared_ptr<ProcessRunner> processes;
    // How long each kind of child may run (real values by default; tests shorten them).
    ChildDeadlines childDeadlines;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<HostResolver> resolver;
    std::string tokenFile;  // the executable's folder + "/bin/token.txt"
    std::string adbProgram;
    std::string serviceBaseUrl;
    std::string vendorPageUrl;
    KillCommand killCommand;
    std::string adbImageName;   // "adb.exe" / "adb"
    std::string toolImageName;  // "kavori.exe" / "kavori"
    // The port of the adb server that `adbProgram` talks to, whose device list the session
    // follows: adb's own choice (adbServerPort()) unless a test's wrapper picks another.
    int adbServerPort = kavori::adbServerPort();
    // Every adb run names its server's port ("adb -P PORT"), whatever the environment says.
    bool passAdbPort = false;
    // How many adb servers the session spreads its endpoints over, on consecutive ports from
    // `adbServerPort`; more than one needs `passAdbPort`.
    int adbServers = 1;
    // The most devices the tool lets each adb server hold (tests set less).
    int adbDeviceLimit = kAdbDeviceLimit;
    // Ask the system to open a document with its associated application / an address in the
    // default browser. The path or address is one argument; no shell sees it.
    std::function<void(const std::string&)> openDocument;
    std::function<void(const std::string&)> openUrl;

    // The tool's adb commands for its first server, made on first use from `processes`,
    // `adbProgram`, `childDeadlines`, `adbServerPort` and `passAdbPort`, which must be set by then
    // and not change afterwards. Any thread.
    const AdbCommands& adb() const;

  private:
    mutable std::once_flag m_adbMade;
    mutable std::unique_ptr<AdbCommands> m_adb;  // set once, under m_adbMade
};

}  // namespace kavori
