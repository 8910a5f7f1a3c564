#include "adb/process_killer.h"

#include <cstring>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "base/wide_text.h"
#else
#include <unistd.h>
#endif

namespace kavori {
namespace {

#ifdef __linux__
// The kernel's process name (TASK_COMM_LEN 16, with its terminating zero).
constexpr std::size_t kProcessNameBytes = 15;

std::string exactNamePattern(const std::string& imageName) {
    const std::string name = imageName.substr(0, kProcessNameBytes);
    std::string pattern;
    for (const char c : name) {
        if (c != '\0' && std::strchr("\\.^$|?*+()[]{}", c) != nullptr) {
            pattern.push_back('\\');
        }
        pattern.push_back(c);
    }
    return pattern;
}
#endif

#ifdef _WIN32
// taskkill.exe of the system folder (%SystemRoot%\System32), never a "taskkill" that a search
// would find first in the program's folder or the working directory.
std::string systemTaskkill() {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return "C:\\Windows\\System32\\taskkill.exe";
    }
    return utf8FromWide(std::wstring_view(folder, length)) + "\\taskkill.exe";
}
#endif

}  // namespace

KillCommand defaultKillCommand() {
#ifdef _WIN32
    return {systemTaskkill(), {"/IM"}, {"/F"}};
#else
    return {"pkill", {"-KILL", "-x", "-U", std::to_string(::getuid())}, {}, true};
#endif
}

namespace {

// The command line for `imageName`, run by `runOne`.
template <typename RunOne>
void runKillCommand(const KillCommand& command, const std::string& imageName, RunOne runOne) {
    if (imageName.empty()) {
        return;  // names no process; pkill would take it as a pattern
    }
    try {
#ifdef __linux__
        const std::string name = command.nameIsPattern ? exactNamePattern(imageName) : imageName;
#else
        const std::string& name = imageName;
#endif
        std::vector<std::string> arguments = command.argumentsBefore;
        arguments.push_back(name);
        arguments.insert(arguments.end(), command.argumentsAfter.begin(),
                         command.argumentsAfter.end());
        runOne(arguments);
    } catch (...) {
        // Out of memory building the arguments: nothing was run, as with a missing command.
    }
}

}  // namespace

void endProcessesByImageName(ProcessRunner& runner, const KillCommand& command,
                             const std::string& imageName, std::chrono::milliseconds deadline) {
    runKillCommand(command, imageName, [&](const std::vector<std::string>& arguments) {
        runner.run(command.program, arguments, ChildOutput::Discard, deadline);
    });
}

void endOwnImageName(ProcessRunner& runner, const KillCommand& command,
                     const std::string& imageName, std::chrono::milliseconds deadline) {
    runKillCommand(command, imageName, [&](const std::vector<std::string>& arguments) {
        runner.runLast(command.program, arguments, ChildOutput::Discard, deadline);
    });
}

}  // namespace kavori
