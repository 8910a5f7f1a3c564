#include "adb/process_killer.h"

#include <cstring>
#include <vector>

#ifndef _WIN32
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

}  // namespace

KillCommand defaultKillCommand() {
#ifdef _WIN32
    return {"taskkill", {"/IM"}, {"/F"}};
#else
    return {"pkill", {"-KILL", "-x", "-U", std::to_string(::getuid())}, {}, true};
#endif
}

void endProcessesByImageName(ProcessRunner& runner, const KillCommand& command,
                             const std::string& imageName, std::chrono::milliseconds deadline) {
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
        runner.run(command.program, arguments, ChildOutput::Discard, deadline);
    } catch (...) {
        // Out of memory building the arguments: nothing was run, as with a missing command.
    }
}

}  // namespace kavori
