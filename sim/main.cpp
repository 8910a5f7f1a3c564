// kavori-sim: a phone-rental service and emulated Android phones on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/resource_limits.h"
#include "sim/http_front.h"
#include "sim/phone_hub.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/scenario_source.h"
#include "sim/sim_options.h"
#include "sim/state_file.h"

namespace {

using namespace kavori;
using namespace kavori::sim;

// A rejected command line or port range ends with 2, a bad scenario or a failed start with 1, and
// a stop by signal with 0.
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;
constexpr auto kDrainBound = std::chrono::milliseconds(1000);

// Ends the process without unwinding: _Exit runs no destructors or exit handlers and does not
// flush stdio, so the queued diagnostics and both streams are pushed out first. Being noreturn, it
// lets a catch block in a function with a result end without a return.
[[noreturn]] void endWith(int status, const std::string& message) {
    std::fprintf(stderr, "kavori-sim: %s\n", message.c_str());
    drainDiagnostics(kDrainBound);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// The scenario to start with and the text it came from (empty for the demo).
std::pair<Scenario, std::string> initialScenario(const SimOptions& options) {
    if (options.scenarioPath.empty()) {
        return {parseScenario(demoScenario(options.phones), options.phones), std::string()};
    }
    std::string text;
    std::string error;
    if (!readWholeFile(options.scenarioPath, text, error)) {
        // Thrown as ScenarioError so that main() reports an unreadable file the same way as a
        // malformed one.
        throw ScenarioError(error);
    }
    return {parseScenarioText(text, options.scenarioPath, options.phones), text};
}

void writeTokenFile(const std::string& path, const Scenario& scenario) {
    std::string content;
    for (const std::string& token : scenarioTokens(scenario)) {
        // Each token ends in a newline, the last one too; a scenario without tokens gives an empty
        // file.
        content += token + "\n";
    }
    // Access tokens are for the file's owner alone; a file that is there keeps its permissions.
    struct stat existing {};
    // The mask strips the file type from st_mode, so 0100640 becomes 0640. When stat() fails, the
    // file counts as new and gets 0600.
    const unsigned mode = ::stat(path.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0600;
    writeFileAtomically(path, content, mode);
}

void checkPorts(const SimOptions& options, int phoneCount) {
    // The phones take port + 1 up to port + phoneCount. With --port 65530, five phones end at
    // 65535 and pass, while six would need 65536 and are turned away. Port 0 skips the check
    // because the kernel then picks each port separately.
    if (options.port != 0 && options.port + phoneCount > 65535) {
        endWith(kUsageStatus,
                "--port " + std::to_string(options.port) + " leaves no room for " +
                    std::to_string(phoneCount) +
                    " phone ports after it; use a lower port or --port 0 (see kavori-sim --help)");
    }
}

// Blocks SIGINT and SIGTERM in every thread (threads started later inherit the mask), so that
// waitForStopSignal() receives them; a broken connection must not end the process either.
sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return signals;
}

// Returns the signal that ended the wait. sigwait() reports an error by its return value, so a
// failed call is simply repeated. The signals must already be blocked, or their default action
// would end the process first.
int waitForStopSignal(const sigset_t& signals) {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    return received;
}

void announce(const SimOptions& options, const Scenario& scenario, int httpPort,
              const std::vector<int>& phonePorts) {
    writeDiagnostic("kavori-sim: rental service at " + baseUrlFor(httpPort));
    if (!phonePorts.empty()) {
        constexpr std::size_t kListed = 8;
        std::string ports;
        for (std::size_t i = 0; i < phonePorts.size() && i < kListed; ++i) {
            ports += " " + std::to_string(phonePorts[i]);
        }
        // With 10 phones the line lists the first 8 ports and ends in "and 2 more"; with exactly 8
        // it lists them all.
        if (phonePorts.size() > kListed) {
            ports += " and " + std::to_string(phonePorts.size() - kListed) + " more";
        }
        writeDiagnostic("kavori-sim: " + std::to_string(phonePorts.size()) +
                        " phones on 127.0.0.1, ports" + ports);
    }
    // Tokens are announced for the built-in demo alone; those of a scenario file stay out of the
    // diagnostics.
    if (options.scenarioPath.empty()) {
        for (const std::string& token : scenarioTokens(scenario)) {
            writeDiagnostic("kavori-sim: demo token " + token);
        }
    }
    writeDiagnostic("kavori-sim: ready (pid " + std::to_string(::getpid()) + ")");
}

// What main() needs after the start: the two servers to stop, and the port really bound, which
// differs from the requested one when that was 0.
struct Running {
    std::shared_ptr<HttpFront> http;
    std::shared_ptr<PhoneHub> phones;
    int httpPort = 0;
};

// Opens every listener, starts serving and writes the token and state files. Throws on failure.
Running startServing(const SimOptions& options, const Scenario& scenario,
                     const std::string& scenarioText) {
    if (!options.tokenFilePath.empty()) {
        writeTokenFile(options.tokenFilePath, scenario);
    }
    std::shared_ptr<RequestLog> log;
    if (!options.logPath.empty()) {
        log = std::make_shared<RequestLog>(options.logPath);
    }
    Running running;
    const PhoneLink defaultLink{options.handshakeDelay, options.linkLatency, options.linkRateBps};
    // The hub opens the phones' listeners as it is constructed and must exist before the HTTP
    // front, which fixes its list of phone endpoints at construction.
    auto phones = std::make_shared<PhoneHub>(scenario.phoneCount, options.port, defaultLink);
    running.phones = phones;
    // The callback holds a reference to the hub, so a later scenario can be applied for as long as
    // the source lives.
    auto scenarios = std::make_shared<ScenarioSource>(
        options.scenarioPath, scenarioText, scenario,
        [phones](const Scenario& next) { phones->applyScenario(next); });
    auto clock = makeSystemClock();
    running.http = std::make_shared<HttpFront>(scenarios, phones, log, clock);
    running.httpPort = running.http->bind(options.port);
    scenarios->start(scenarios, clock);
    phones->start(phones);
    running.http->start(running.http);
    // Written last, once the listeners are open and the serving threads are started, so whoever
    // waits for this file finds ports that accept. The models come from current() because the
    // front is already serving and may have refreshed the scenario since the start.
    if (!options.stateFilePath.empty()) {
        const Json state = stateDocument(::getpid(), running.httpPort, phones->ports(),
                                         phoneModels(*scenarios->current()));
        writeFileAtomically(options.stateFilePath, state.dump(2) + "\n");
    }
    return running;
}

SimOptions optionsOrEnd(int argc, char** argv) {
    try {
        return parseSimOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const SimOptionError& error) {
        endWith(kUsageStatus, std::string(error.what()) + " (see kavori-sim --help)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const SimOptions options = optionsOrEnd(argc, argv);
    if (options.help) {
        std::fputs(simHelpText().c_str(), stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
    // Must come before startServing(): a thread started with SIGTERM unblocked could receive it,
    // and its default action would end the process without removing the state file.
    const sigset_t stopSignals = blockStopSignals();
    prepareProcessLimits();  // while this is the only thread

    std::pair<Scenario, std::string> initial;
    try {
        initial = initialScenario(options);
    } catch (const ScenarioError& error) {
        endWith(kFailureStatus, std::string("bad scenario: ") + error.what());
    }
    // Checked here and not while parsing the options, because the phone count is taken from the
    // scenario.
    checkPorts(options, initial.first.phoneCount);
    Running running;
    try {
        running = startServing(options, initial.first, initial.second);
    } catch (const std::exception& error) {
        endWith(kFailureStatus, error.what());
    }
    announce(options, initial.first, running.httpPort, running.phones->ports());

    const int signal = waitForStopSignal(stopSignals);
    writeDiagnostic(std::string("kavori-sim: stopping on ") +
                    (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // The HTTP front stops first, then the phones, whose stop() waits until their loop has ended.
    // The state file goes last, so it does not vanish while the listeners still serve.
    running.http->stop();
    running.phones->stop();
    if (!options.stateFilePath.empty()) {
        ::unlink(options.stateFilePath.c_str());
    }
    writeDiagnostic("kavori-sim: stopped");
    drainDiagnostics(kDrainBound);  // the lines are written by the diagnostics thread
    std::fflush(stdout);
    // Detached threads may still be running, so static objects are left undestroyed.
    std::_Exit(0);
}
