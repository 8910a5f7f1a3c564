#pragma once

#include <functional>
#include <memory>
#include <string>

#include "session/environment.h"

namespace kavori::cli {

// What kavori-cli run sets of its environment from its command line.
struct RunSettings {
    std::string tokenFile;
    std::string serviceBaseUrl;
    AdbServerSettings adb;
    std::shared_ptr<RelayPortKeeper> portKeeper;  // --port-map; empty without it
};

// Makes a run's whole environment for `settings`, once, before the run's session sees it.
using EnvironmentFactory = std::function<std::shared_ptr<const Environment>(const RunSettings&)>;

// The system's parts (makeSystemEnvironment) with `settings`: kavori-cli's own environment, and
// the start of a test program's.
std::shared_ptr<Environment> systemRunEnvironment(const RunSettings& settings);

// "kavori-cli VERSION (COMMIT)": what --version prints, and the first line on standard error.
std::string versionLine();

// The whole of kavori-cli: reads the command line, runs the command and ends the process with its
// status (std::_Exit: detached threads may still run). A run's environment comes from
// `makeEnvironment`; kavori-cli passes systemRunEnvironment, and a test program may change its
// seams (a shorter clock, say) without any option or variable that reaches users.
[[noreturn]] void cliMain(int argc, char** argv, const EnvironmentFactory& makeEnvironment);

}  // namespace kavori::cli
