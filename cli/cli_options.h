#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavori::cli {

// What the command line asks for.
struct CliOptions {
    enum class Command {
        Help,     // --help, or nothing at all
        Version,  // --version
        Run,      // kavori-cli run ...
        Phones,   // kavori-cli phones ...
        Doctor,   // kavori-cli doctor ...
    };
    Command command = Command::Help;
    std::optional<std::string> tokenFile;   // --tokens FILE
    bool json = false;                      // --json
    std::optional<int> adbPort;             // --adb-port P
    std::optional<std::string> serviceUrl;  // --service-url URL, ending in "/"
    int adbServers = 1;                     // --adb-servers N
    std::optional<int> perServer;           // --per-server K
    std::optional<std::string> portMap;     // --port-map FILE
    // --status ADDRESS:PORT: a loopback address, and a port (0: one the system picks).
    std::optional<std::string> statusAddress;
    int statusPort = 0;
};

// A command line that cannot be run; what() says why, in one line.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program's name, in any order. Each option is given at most once,
// with its value as the next argument or after "=" (--adb-port=5038). Numbers are plain decimal:
// ports 1 to 65535, at least one server, and a per-server count from 1 to `deviceLimit`. The last
// server's port must be a port too, counted from --adb-port or, without it, from
// `defaultAdbPort` (the port the run would use: ANDROID_ADB_SERVER_PORT, else 5037). The service
// address must be http:// or https://; a missing final "/" is added. --status takes a loopback
// address (127.0.0.0/8) and a port from 0 to 65535. `phones` takes only --tokens, --json and
// --service-url; `doctor` those and --adb-port. Throws UsageError.
CliOptions parseCliOptions(const std::vector<std::string>& arguments, int deviceLimit,
                           int defaultAdbPort = 5037);

// Whether `address` is a loopback address (127.0.0.0/8) in its own dotted form.
bool isLoopbackAddress(const std::string& address);

// The text of --help: the commands, their options, the defaults and the exit statuses.
std::string cliHelpText(int deviceLimit);

}  // namespace kavori::cli
