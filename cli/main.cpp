// kavori-cli: the main job without a window, for scripts.
#include <QCoreApplication>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "adb/adb_limits.h"
#include "adb/adb_program.h"
#include "base/diagnostics.h"
#include "base/program_path.h"
#include "base/resource_limits.h"
#include "cli/cli_config.h"
#include "cli/cli_options.h"
#include "cli/end_request.h"
#include "cli/event_queue.h"
#include "cli/exit_codes.h"
#include "cli/phones_command.h"
#include "cli/run_command.h"
#include "cli/standard_streams.h"
#include "service/curl_transport.h"
#include "session/system_environment.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include "base/wide_text.h"
#endif
#include <functional>

#ifdef KAVORI_CLI_TEST_CLOCK
// Test builds only: the clock of the run's session, made from the real one (tests/cli).
std::shared_ptr<kavori::Clock> makeCliTestClock(std::shared_ptr<kavori::Clock> real);
#endif

namespace {

using namespace kavori;
using namespace kavori::cli;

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

// The event writer's output: standard output, in the form asked for. Throws OutputGone when it
// takes no more.
std::function<void(const CliEvent&)> eventWriter(bool json) {
    return [json](const CliEvent& event) {
        if (!writeStandardOutput(json ? jsonLine(event) : textLine(event))) {
            throw OutputGone{};
        }
    };
}

// The arguments after the program's name, in UTF-8. Windows hands main() its arguments in the
// system's legacy code page, where a Vietnamese folder name loses its letters: they are read
// from the UTF-16 command line instead.
std::vector<std::string> programArguments(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr) {
        std::vector<std::string> arguments;
        for (int i = 1; i < count; ++i) {
            arguments.push_back(utf8FromWide(wide[i]));
        }
        ::LocalFree(wide);
        return arguments;
    }
#endif
    return std::vector<std::string>(argv + 1, argv + argc);
}

// kavori-cli run, its events on their own writer thread.
int runCommand(const CliOptions& options, const std::string& baseUrl, const std::string& tokenFile,
               const std::string& programFolder, EndRequest& end) {
    raiseOpenFileLimit();
    auto env = makeSystemEnvironment();
    env->tokenFile = tokenFile;
    env->serviceBaseUrl = baseUrl;
    env->adbServerPort = options.adbPort.value_or(adbServerPort());
    env->passAdbPort = true;
    env->adbServers = options.adbServers;
    env->adbDeviceLimit = options.perServer.value_or(kAdbDeviceLimit);
#ifdef KAVORI_CLI_TEST_CLOCK
    env->clock = makeCliTestClock(env->clock);
#endif
    const AdbProgramSearch adb = findAdbProgram(programFolder);
    env->adbProgram = adb.program;
    std::string adbPlacesLooked;
    for (const std::string& place : adb.looked) {
        adbPlacesLooked += (adbPlacesLooked.empty() ? "" : ", then ") + place;
    }
    // Both live for the rest of the process: the writer thread and the session hold them.
    auto* events = new EventQueue(eventWriter(options.json),
                                  [&end] { end.request("standard output closed"); });
    if (!events->start()) {
        say("could not start the thread that writes the events");
        return kExitInternal;
    }
    return runRunCommand(env, end, *events, adbPlacesLooked);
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
    events->drain(std::chrono::steady_clock::now() + kPhonesLinesBound);
    return status;
}

int run(const CliOptions& options, EndRequest& end) {
    if (options.command == CliOptions::Command::Help) {
        writeStandardOutput(cliHelpText(kAdbDeviceLimit));
        return kExitClean;
    }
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
    return runCommand(options, baseUrl, tokenFile, programFolder, end);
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

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a closed standard stream must not become a socket.
    openClosedStandardStreams();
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
#ifdef SIGPIPE
        std::signal(SIGPIPE, SIG_IGN);  // a closed standard output shows as a failed write instead
#endif
    }
    QCoreApplication application(argc, argv);
    int status = kExitInternal;
    try {
        status = run(options, end);
    } catch (const std::exception& error) {
        say(std::string("internal error: ") + error.what());
    }
    finish(status, end);
}
