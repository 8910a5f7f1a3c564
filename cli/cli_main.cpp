#include "cli/cli_main.h"

#include <QCoreApplication>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "adb/adb_limits.h"
#include "adb/adb_program.h"
#include "base/deadline.h"
#include "base/diagnostics.h"
#include "base/program_path.h"
#include "base/resource_limits.h"
#include "base/version.h"
#include "cli/cli_config.h"
#include "cli/cli_options.h"
#include "cli/doctor_command.h"
#include "cli/end_request.h"
#include "cli/event_queue.h"
#include "cli/exit_codes.h"
#include "cli/phones_command.h"
#include "cli/port_map.h"
#include "cli/run_command.h"
#include "cli/standard_streams.h"
#include "cli/status_server.h"
#include "net/socket.h"
#include "service/curl_transport.h"
#include "session/system_environment.h"

namespace kavori::cli {
namespace {

// Standard output went away (a closed pipe, say): the program ends cleanly.
struct OutputGone {};

// How long the events of `phones` may take to reach standard output after its last lookup, and
// the diagnostics after the events, at the end of any command.
constexpr auto kPhonesLinesBound = std::chrono::seconds(4);
constexpr auto kDiagnosticsBound = std::chrono::milliseconds(200);

// A line for the user on standard error, queued like the diagnostics: written by their writer
// thread, never waited for past the end's bound.
void say(const std::string& text) {
    writeDiagnostic("kavori-cli: " + text);
}

// The event writer's output: standard output, as JSON lines or in the readable form `text`.
// Throws OutputGone when it takes no more.
std::function<void(const CliEvent&)> eventWriter(bool json,
                                                 std::string (*text)(const CliEvent&) = textLine) {
    return [json, text](const CliEvent& event) {
        if (!writeStandardOutput(json ? jsonLine(event) : text(event))) {
            throw OutputGone{};
        }
    };
}

// What run and doctor set of their environment from the command line.
RunSettings settingsFor(const CliOptions& options, const std::string& baseUrl,
                        const std::string& tokenFile, const AdbProgramSearch& adb) {
    RunSettings settings;
    settings.tokenFile = tokenFile;
    settings.serviceBaseUrl = baseUrl;
    settings.adb.program = adb.program;
    settings.adb.firstPort = options.adbPort.value_or(adbServerPort());
    settings.adb.passPort = true;
    settings.adb.servers = options.adbServers;
    settings.adb.deviceLimit = options.perServer.value_or(kAdbDeviceLimit);
    return settings;
}

// Where the adb program was looked for, as a line says it: "A, then B, then PATH".
std::string placesText(const std::vector<std::string>& looked) {
    std::string text;
    for (const std::string& place : looked) {
        text += (text.empty() ? "" : ", then ") + place;
    }
    return text;
}

// The status pages of --status: the table the run's events keep, served on the address asked
// for, and the "status" event that names it. Both live for the rest of the process (the server's
// thread reads them). Nothing, with `failure` set to the exit status, when they cannot be served.
FleetStatus* serveStatus(const CliOptions& options, std::vector<int> adbPorts, EventQueue& events,
                         int& failure) {
    auto* status = new FleetStatus(std::move(adbPorts));
    HttpGetServer* server = nullptr;
    try {
        server = new HttpGetServer(*options.statusAddress, options.statusPort,
                                   statusRoutes(*status, kVersion));
    } catch (const SocketError& error) {
        say("the status pages cannot be served on " + *options.statusAddress + ":" +
            std::to_string(options.statusPort) + ": " + error.what());
        failure = kExitStatusAddress;
        return nullptr;
    }
    if (!server->start()) {
        say("could not start the thread that serves the status pages");
        failure = kExitInternal;
        return nullptr;
    }
    say("the phones' status is served at http://" + server->authority() + "/");
    events.push(
        {"status",
         {{"address", server->authority()}, {"url", "http://" + server->authority() + "/"}}},
        EventQueue::Kind::Kept);
    return status;
}

// kavori-cli run, its events on their own writer thread.
int runCommand(const CliOptions& options, const std::string& baseUrl, const std::string& tokenFile,
               const std::string& programFolder, const EnvironmentFactory& makeEnvironment,
               EndRequest& end) {
    const AdbProgramSearch adb = findAdbProgram(programFolder);
    RunSettings settings = settingsFor(options, baseUrl, tokenFile, adb);
    std::vector<int> adbPorts;
    for (int server = 0; server < settings.adb.servers; ++server) {
        adbPorts.push_back(settings.adb.firstPort + server);
    }
    // Both live for the rest of the process: the writer thread and the session hold them.
    auto* events = new EventQueue(eventWriter(options.json),
                                  [&end] { end.request("standard output closed"); });
    if (options.portMap) {
        try {
            settings.portKeeper = PortMap::open(
                *options.portMap, std::set<int>(adbPorts.begin(), adbPorts.end()),
                [events](const CliEvent& e) { events->push(e, EventQueue::Kind::Kept); });
        } catch (const PortMapError& error) {
            say(error.what());
            return kExitUsage;
        }
    }
    const std::shared_ptr<const Environment> env = makeEnvironment(settings);
    if (!events->start()) {
        say("could not start the thread that writes the events");
        return kExitInternal;
    }
    FleetStatus* status = nullptr;
    if (options.statusAddress) {
        int failure = kExitClean;
        status = serveStatus(options, std::move(adbPorts), *events, failure);
        if (status == nullptr) {
            return failure;
        }
    }
    return runRunCommand(env, end, *events, placesText(adb.looked), status);
}

// kavori-cli phones: its lines go through a queue of their own too, so that an output that is not
// read holds the program only for the bound after its last lookup.
int phonesCommand(const CliOptions& options, const std::string& baseUrl,
                  const std::string& tokenFile) {
    auto* events = new EventQueue(eventWriter(options.json), nullptr);  // lives with the writer
    if (!events->start()) {
        say("could not start the thread that writes the lines");
        return kExitInternal;
    }
    const auto http = makeCurlTransport();
    const int status = runPhonesCommand(*http, baseUrl, tokenFile, [events](const CliEvent& e) {
        events->push(e, EventQueue::Kind::Kept);
    });
    events->drain(Deadline(realClock(), kPhonesLinesBound));
    return status;
}

// kavori-cli doctor, its lines through a queue of their own like those of phones.
int doctorCommand(const CliOptions& options, const std::string& baseUrl,
                  const std::string& tokenFile, const std::string& programFolder,
                  const EnvironmentFactory& makeEnvironment) {
    const AdbProgramSearch adb = findAdbProgram(programFolder);
    const std::shared_ptr<const Environment> env =
        makeEnvironment(settingsFor(options, baseUrl, tokenFile, adb));
    auto* events = new EventQueue(eventWriter(options.json, doctorTextLine),
                                  nullptr);  // lives with the writer
    if (!events->start()) {
        say("could not start the thread that writes the lines");
        return kExitInternal;
    }
    DoctorSettings doctor;
    doctor.adbPlacesLooked = placesText(adb.looked);
    doctor.version = versionLine();
    const int status = runDoctorCommand(
        *env, doctor, [events](const CliEvent& e) { events->push(e, EventQueue::Kind::Kept); });
    events->drain(Deadline(realClock(), kPhonesLinesBound));
    return status;
}

int run(const CliOptions& options, const EnvironmentFactory& makeEnvironment, EndRequest& end) {
    if (options.command == CliOptions::Command::Help) {
        writeStandardOutput(cliHelpText(kAdbDeviceLimit));
        return kExitClean;
    }
    if (options.command == CliOptions::Command::Version) {
        writeStandardOutput(versionLine() + "\n");
        return kExitClean;
    }
    // Which build wrote the lines that follow, for whoever reads them later.
    writeDiagnostic(versionLine());
    const std::string baseUrl = options.serviceUrl.value_or(kBuildServiceUrl);
    const std::string programFolder = executableDirectory();
    if (!options.tokenFile && programFolder.empty()) {
        say("the program's own folder could not be found, so neither could its token file "
            "(bin/token.txt beside the program): name one with --tokens");
        return kExitTokenFile;
    }
    const std::string tokenFile = options.tokenFile.value_or(tokenFilePath(programFolder));
    if (options.command == CliOptions::Command::Phones) {
        return phonesCommand(options, baseUrl, tokenFile);
    }
    if (options.command == CliOptions::Command::Doctor) {
        return doctorCommand(options, baseUrl, tokenFile, programFolder, makeEnvironment);
    }
    return runCommand(options, baseUrl, tokenFile, programFolder, makeEnvironment, end);
}

// Qt's own warnings go where the diagnostics go, through their queue, not through stdio.
void qtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    writeDiagnostic(message.toStdString());
}

// The end of every command: the diagnostics get a short bound to reach standard error, then the
// process ends, whatever its outputs do.
[[noreturn]] void finish(int status, EndRequest& end) {
    drainDiagnostics(kDiagnosticsBound);
    end.cleanedUp();  // a console handler waiting for this lets Windows end the process
    // Detached threads may still run: no static destruction may race them.
    std::_Exit(status);
}

}  // namespace

std::string versionLine() {
    return std::string("kavori-cli ") + kVersion + " (" + kCommit + ")";
}

std::shared_ptr<Environment> systemRunEnvironment(const RunSettings& settings) {
    std::shared_ptr<Environment> env = makeSystemEnvironment();
    env->tokenFile = settings.tokenFile;
    env->serviceBaseUrl = settings.serviceBaseUrl;
    env->adb = settings.adb;
    env->portKeeper = settings.portKeeper;
    return env;
}

void cliMain(int argc, char** argv, const EnvironmentFactory& makeEnvironment) {
    // Before anything opens a descriptor: a closed standard stream must not become a socket.
    openClosedStandardStreams();
    prepareProcessLimits();  // while this is the only thread
    // Diagnostic lines go to standard error; standard output carries the events alone.
    setDiagnosticOutput([](std::string_view bytes) { writeStandardError(bytes); });
    qInstallMessageHandler(qtMessage);
    static EndRequest end;
    CliOptions options;
    try {
        options = parseCliOptions(programArguments(argc, argv), kAdbDeviceLimit, adbServerPort());
    } catch (const UsageError& error) {
        say(error.what());
        writeDiagnostic("(kavori-cli --help lists the commands and options)");
        finish(kExitUsage, end);
    }
    // Before any thread starts: the end signals are taken by a thread of their own.
    if (options.command == CliOptions::Command::Run) {
        if (!routeEndSignals(end)) {
            say("could not route the end signals");
            finish(kExitInternal, end);
        }
    } else {
        failWritesToClosedOutput();  // a closed standard output shows as a failed write instead
    }
    QCoreApplication application(argc, argv);
    int status = kExitInternal;
    try {
        status = run(options, makeEnvironment, end);
    } catch (const std::exception& error) {
        say(std::string("internal error: ") + error.what());
    }
    finish(status, end);
}

}  // namespace kavori::cli
