// kavori-cli: the main job without a window, for scripts.
#include <QCoreApplication>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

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
#include "service/curl_transport.h"
#include "session/adb_keeper.h"
#include "session/system_environment.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include <cwchar>
#endif

#ifdef KAVORI_CLI_TEST_CLOCK
// Test builds only: the clock of the run's session, made from the real one (tests/cli).
std::shared_ptr<kavori::Clock> makeCliTestClock(std::shared_ptr<kavori::Clock> real);
#endif

namespace {

using namespace kavori;
using namespace kavori::cli;

// Standard output went away (a closed pipe, say): the program ends cleanly.
struct OutputGone {};

#ifdef _WIN32
// The console of standard output, when it is one: text goes there as UTF-16, which every Windows
// console shows right whatever its code page. Null when the output is a file or a pipe.
HANDLE outputConsole() {
    static const HANDLE console = [] {
        const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) ? handle : nullptr;
    }();
    return console;
}

bool writeConsole(HANDLE console, const std::string& text) {
    const int units =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          units);
    DWORD written = 0;
    return ::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written,
                           nullptr) != 0;
}
#endif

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
            const int units = static_cast<int>(std::wcslen(wide[i]));
            const int bytes =
                ::WideCharToMultiByte(CP_UTF8, 0, wide[i], units, nullptr, 0, nullptr, nullptr);
            std::string argument(static_cast<std::size_t>(bytes), '\0');
            ::WideCharToMultiByte(CP_UTF8, 0, wide[i], units, argument.data(), bytes, nullptr,
                                  nullptr);
            arguments.push_back(std::move(argument));
        }
        ::LocalFree(wide);
        return arguments;
    }
#endif
    return std::vector<std::string>(argv + 1, argv + argc);
}

// Writes `text` (UTF-8) to standard output. Throws OutputGone when it cannot.
void writeOut(const std::string& text) {
#ifdef _WIN32
    if (const HANDLE console = outputConsole()) {
        if (!writeConsole(console, text)) {
            throw OutputGone{};
        }
        return;
    }
#endif
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        throw OutputGone{};
    }
}

// kavori-cli run, its events on their own writer thread.
int runCommand(const CliOptions& options, const std::string& baseUrl, const std::string& tokenFile,
               EndRequest& end) {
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
    // Both live for the rest of the process: the writer thread and the session hold them.
    auto* events = new EventQueue(
        [json = options.json](const CliEvent& event) {
            writeOut(json ? jsonLine(event) : textLine(event));
        },
        [&end] { end.request("standard output closed"); });
    if (!events->start()) {
        std::fprintf(stderr, "kavori-cli: could not start the thread that writes the events\n");
        return kExitInternal;
    }
    return runRunCommand(env, end, *events);
}

int run(const CliOptions& options, EndRequest& end) {
    if (options.command == CliOptions::Command::Help) {
        writeOut(cliHelpText(kAdbDeviceLimit));
        return kExitClean;
    }
    // Diagnostic lines go to standard error; standard output carries the events alone.
    setDiagnosticOutput([](std::string_view bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        std::fflush(stderr);
    });
    const std::string baseUrl = options.serviceUrl.value_or(kBuildServiceUrl);
    const std::string tokenFile = options.tokenFile.value_or(tokenFilePath(executableDirectory()));
    if (options.command == CliOptions::Command::Phones) {
        const auto report = [&options](const CliEvent& event) {
            writeOut(options.json ? jsonLine(event) : textLine(event));
        };
        const auto http = makeCurlTransport();
        return runPhonesCommand(*http, baseUrl, tokenFile, report);
    }
    return runCommand(options, baseUrl, tokenFile, end);
}

}  // namespace

int main(int argc, char** argv) {
    CliOptions options;
    try {
        options = parseCliOptions(programArguments(argc, argv), kAdbDeviceLimit);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "kavori-cli: %s\n(kavori-cli --help lists the commands and options)\n",
                     error.what());
        return kExitUsage;
    }
    // Before any thread starts: the end signals are taken by a thread of their own.
    static EndRequest end;
    if (options.command == CliOptions::Command::Run) {
        if (!routeEndSignals(end)) {
            std::fprintf(stderr, "kavori-cli: could not route the end signals\n");
            return kExitInternal;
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
    } catch (const OutputGone&) {
        status = kExitClean;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavori-cli: internal error: %s\n", error.what());
    }
    drainDiagnostics(std::chrono::milliseconds(200));
    std::fflush(stdout);
    std::fflush(stderr);
    end.cleanedUp();  // a console handler waiting for this lets Windows end the process
    // Detached threads may still run: no static destruction may race them.
    std::_Exit(status);
}
