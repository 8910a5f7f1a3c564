#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adb/adb_limits.h"
#include "adb/adb_program.h"
#include "adb/child_deadlines.h"
#include "adb/kill_command.h"
#include "adb/process_runner.h"
#include "base/clock.h"
#include "net/host_resolver.h"
#include "service/http_transport.h"
#include "service/rental_record.h"

namespace kavori {

// The adb servers the session uses and how it talks to them.
struct AdbServerSettings {
    std::string program;  // the adb program, run as given
    // The port of the first server, whose device list the session follows: adb's own choice
    // (adbServerPort()) unless a test's wrapper picks another.
    int firstPort = kavori::adbServerPort();
    // Every adb run names its server's port ("adb -P PORT"), whatever the environment says.
    bool passPort = false;
    // How many servers the session spreads its endpoints over, on consecutive ports from
    // `firstPort`; more than one needs `passPort`.
    int servers = 1;
    // The most devices the tool lets each server hold (tests set less).
    int deviceLimit = kAdbDeviceLimit;
    // The longest listing the tool lets each server reach: what adb can say whole (a test whose
    // stand-in adb lists nothing lifts it; no face does).
    std::size_t listingBytes = kAdbListingBytes;
};

// Everything the session reaches outside the process: its seams (the service's transport, the
// child-process runner, the clock, the resolver, the openers) and the settings it runs with. The
// window program builds the real one from the fixed locations (makeRealEnvironment), and nothing
// of it is configurable by the window's user; kavori-cli builds it from the same system parts and
// its command line; tests pass fakes or loopback servers. A face fills one in and hands it over
// once: the session holds it as const, and nothing of it changes afterwards.
// Keeps each phone's relay port from one run to the next (kavori-cli's --port-map). Called on
// the relay groups' threads, several at once.
class RelayPortKeeper {
  public:
    virtual ~RelayPortKeeper() = default;
    // The port the record's relay had before and may have again; empty: a drawn one.
    virtual std::optional<int> keptPort(const RentalRecord& record) = 0;
    // The port its relay got on `localHost`; `whyNotKept` says why the kept one was not bound
    // (empty: it was, or there was none).
    virtual void portTaken(const RentalRecord& record, const std::string& localHost, int port,
                           const std::string& whyNotKept) = 0;
    // A port for a relay that has no kept port, or cannot have it: never one kept for another
    // phone while others are left, so that a new phone does not take a later one's port.
    virtual int freshPort() = 0;
    // Stores what it keeps now, when it stores it anywhere (after a press, and at the way out).
    virtual void flush() {}
};

struct Environment {
    std::shared_ptr<HttpTransport> http;
    std::shared_ptr<ProcessRunner> processes;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<HostResolver> resolver;
    // Ask the system to open a document with its associated application / an address in the
    // default browser. The path or address is one argument; no shell sees it.
    std::function<void(const std::string&)> openDocument;
    std::function<void(const std::string&)> openUrl;

    std::string tokenFile;  // the executable's folder + "/bin/token.txt"
    std::string serviceBaseUrl;
    std::string vendorPageUrl;
    AdbServerSettings adb;
    // How long each kind of child may run (real values by default; tests shorten them).
    ChildDeadlines childDeadlines;
    KillCommand killCommand;
    std::string adbImageName;   // "adb.exe" / "adb"
    std::string toolImageName;  // "kavori.exe" / "kavori"
    // Empty: every relay draws its port (the window, and kavori-cli without --port-map).
    std::shared_ptr<RelayPortKeeper> portKeeper;
};

}  // namespace kavori
