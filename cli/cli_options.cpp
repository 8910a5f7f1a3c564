#include "cli/cli_options.h"

#include <cstdio>
#include <map>

namespace kavori::cli {
namespace {

constexpr int kHighestPort = 65535;

// A whole decimal number from `low` to `high`, or a usage error naming the option.
int numberOf(const std::string& option, const std::string& text, int low, int high) {
    long long value = 0;
    // At most nine characters, so an accepted value fits an int. Leading zeros count towards the
    // nine: "000000080" is 80, but one more zero is refused. Signs and blanks are not digits, so
    // "+5" fails too.
    bool digits = !text.empty() && text.size() <= 9;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        value = value * 10 + (c - '0');
    }
    if (!digits || value < low || value > high) {
        throw UsageError(option + " takes a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\"");
    }
    return static_cast<int>(value);
}

std::string serviceUrlOf(const std::string& text) {
    const bool web = text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
    if (!web || text.size() <= text.find("//") + 2) {
        throw UsageError("--service-url takes an http:// or https:// address, not \"" + text +
                         "\"");
    }
    return text.back() == '/' ? text : text + "/";
}

// "ADDRESS:PORT" of --status: a loopback address only, since the pages name every phone.
void statusAddressOf(const std::string& text, CliOptions& options) {
    const std::size_t colon = text.rfind(':');
    const std::string address = colon == std::string::npos ? text : text.substr(0, colon);
    if (colon == std::string::npos || !isLoopbackAddress(address)) {
        throw UsageError(
            "--status takes a loopback address and a port, such as 127.0.0.1:8080, "
            "not \"" +
            text + "\" (the pages name every phone: they stay on this machine)");
    }
    options.statusAddress = address;
    options.statusPort = numberOf("--status's port", text.substr(colon + 1), 0, kHighestPort);
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
    int parts[4];
    char end = 0;
    if (std::sscanf(address.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &end) != 4) {
        return false;
    }
    for (const int part : parts) {
        if (part < 0 || part > 255) {
            return false;
        }
    }
    // No leading zeros or signs: the text must be the address's own dotted form.
    const std::string canonical = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                                  std::to_string(parts[2]) + "." + std::to_string(parts[3]);
    return canonical == address && parts[0] == 127;
}

CliOptions parseCliOptions(const std::vector<std::string>& arguments, int deviceLimit,
                           int defaultAdbPort) {
    CliOptions options;
    if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h" ||
        arguments[0] == "help") {
        return options;
    }
    if (arguments[0] == "--version") {
        options.command = CliOptions::Command::Version;
        return options;
    }
    if (arguments[0] == "run") {
        options.command = CliOptions::Command::Run;
    } else if (arguments[0] == "phones") {
        options.command = CliOptions::Command::Phones;
    } else if (arguments[0] == "doctor") {
        options.command = CliOptions::Command::Doctor;
    } else {
        throw UsageError("unknown command \"" + arguments[0] +
                         "\" (commands: run, phones, doctor)");
    }
    const bool run = options.command == CliOptions::Command::Run;
    const bool doctor = options.command == CliOptions::Command::Doctor;
    bool serversGiven = false;
    std::map<std::string, bool> seen;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        std::optional<std::string> value;
        const std::size_t equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.erase(equals);
        }
        if (option == "--help" || option == "-h") {
            options.command = CliOptions::Command::Help;
            return options;
        }
        if (option == "--version") {
            options.command = CliOptions::Command::Version;
            return options;
        }
        if (seen[option]) {
            throw UsageError(option + " is given twice");
        }
        seen[option] = true;
        if (option == "--json") {
            if (value) {
                throw UsageError("--json takes no value");
            }
            options.json = true;
            continue;
        }
        const bool known = option == "--tokens" || option == "--service-url" ||
                           option == "--adb-port" || option == "--adb-servers" ||
                           option == "--per-server" || option == "--port-map" ||
                           option == "--status";
        if (!known) {
            throw UsageError("unknown option \"" + option + "\"");
        }
        const bool shared =
            option == "--tokens" || option == "--service-url" || (doctor && option == "--adb-port");
        if (!run && !shared) {
            throw UsageError(option + " belongs to run, not to " + arguments[0]);
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                throw UsageError(option + " needs a value");
            }
            value = arguments[++i];
        }
        if (option == "--tokens") {
            if (value->empty()) {
                throw UsageError("--tokens needs a file name");
            }
            options.tokenFile = *value;
        } else if (option == "--service-url") {
            options.serviceUrl = serviceUrlOf(*value);
        } else if (option == "--adb-port") {
            options.adbPort = numberOf(option, *value, 1, kHighestPort);
        } else if (option == "--port-map") {
            if (value->empty()) {
                throw UsageError("--port-map needs a file name");
            }
            options.portMap = *value;
        } else if (option == "--status") {
            statusAddressOf(*value, options);
        } else if (option == "--adb-servers") {
            options.adbServers = numberOf(option, *value, 1, kHighestPort);
            serversGiven = true;
        } else {
            options.perServer = numberOf(option, *value, 1, deviceLimit);
        }
    }
    if (options.perServer && !serversGiven) {
        throw UsageError("--per-server goes with --adb-servers");
    }
    const int firstPort = options.adbPort.value_or(defaultAdbPort);
    if (firstPort + options.adbServers - 1 > kHighestPort) {
        throw UsageError("--adb-servers " + std::to_string(options.adbServers) + " from port " +
                         std::to_string(firstPort) + " runs past port " +
                         std::to_string(kHighestPort));
    }
    return options;
}

std::string cliHelpText(int deviceLimit) {
    const std::string limit = std::to_string(deviceLimit);
    return "usage: kavori-cli run [--tokens FILE] [--json] [--adb-port P] [--service-url URL]\n"
           "                      [--adb-servers N] [--per-server K] [--port-map FILE]\n"
           "                      [--status 127.0.0.1:PORT]\n"
           "       kavori-cli phones [--tokens FILE] [--json] [--service-url URL]\n"
           "       kavori-cli doctor [--tokens FILE] [--json] [--adb-port P] [--service-url URL]\n"
           "       kavori-cli --version\n"
           "\n"
           "run      does what one press of LOAD TOKEN does: looks every token up, opens one\n"
           "         local relay per rented phone and connects it to adb; then keeps the relays,\n"
           "         the watchers and the phones in adb until Ctrl-C, SIGTERM or SIGHUP.\n"
           "phones   looks every token up and prints the rented phones and their days left;\n"
           "         opens nothing.\n"
           "doctor   checks the token file, the service, adb, the relay address and the first\n"
           "         phone, one line each; opens no relay and changes nothing.\n"
           "--version  prints the version and the commit it was built from.\n"
           "\n"
           "--tokens FILE       the token file, one token per line (default: bin/token.txt\n"
           "                    beside the program)\n"
           "--json              one JSON object per line: {\"v\":1,\"event\":...}\n"
           "--adb-port P        the adb server's port (default: ANDROID_ADB_SERVER_PORT, else\n"
           "                    5037)\n"
           "--service-url URL   the rental service (default: the build's address)\n"
           "--adb-servers N     spread the phones over N adb servers on ports P, P+1, ...\n"
           "--per-server K      devices per server, at most " +
           limit +
           " (the default)\n"
           "--port-map FILE     keep each phone's relay port (so its adb serial) from run to run\n"
           "                    in FILE (JSON; made when missing)\n"
           "--status 127.0.0.1:PORT  serve the phones on this machine: a page at /, JSON at\n"
           "                    /phones, Prometheus figures at /metrics (PORT 0: a free one,\n"
           "                    named in the \"status\" event)\n"
           "\n"
           "exit status:\n"
           "  0  a clean end, Ctrl-C included\n"
           "  1  an internal error\n"
           "  2  a usage error\n"
           "  3  the token file is missing or unreadable, or has no non-empty line\n"
           "  4  the service could not be asked for any token at start\n"
           "  5  the adb program is not found or does not start\n"
           "  6  the service refused every token\n"
           "  7  doctor: the relay address does not resolve or has no free port\n"
           "  8  doctor: the first rented phone does not answer\n"
           "  9  the --status address cannot be listened on\n";
}

}  // namespace kavori::cli
