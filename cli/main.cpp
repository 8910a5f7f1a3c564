// kavori-cli: the main job without a window, for scripts.
#include <QCoreApplication>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/program_path.h"
#include "cli/cli_config.h"
#include "cli/cli_options.h"
#include "cli/exit_codes.h"
#include "cli/phones_command.h"
#include "service/curl_transport.h"
#include "session/adb_keeper.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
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

int run(const std::vector<std::string>& arguments) {
    CliOptions options;
    try {
        options = parseCliOptions(arguments, kAdbDeviceLimit);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "kavori-cli: %s\n(kavori-cli --help lists the commands and options)\n",
                     error.what());
        return kExitUsage;
    }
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
    const auto report = [&options](const CliEvent& event) {
        writeOut(options.json ? jsonLine(event) : textLine(event));
    };
    if (options.command == CliOptions::Command::Phones) {
        const auto http = makeCurlTransport();
        return runPhonesCommand(*http, baseUrl, tokenFile, report);
    }
    std::fprintf(stderr, "kavori-cli: run is not part of this build yet\n");
    return kExitInternal;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a closed standard output shows as a failed write instead
#endif
    QCoreApplication application(argc, argv);
    int status = kExitInternal;
    try {
        status = run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const OutputGone&) {
        status = kExitClean;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavori-cli: internal error: %s\n", error.what());
    }
    drainDiagnostics(std::chrono::milliseconds(1000));
    return status;
}
