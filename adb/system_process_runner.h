#pragma once

#include <memory>

#include "adb/process_runner.h"

namespace kavori {

// The runner the tool starts its children with: posix_spawn on POSIX (makeSpawnProcessRunner),
// QProcess on Windows (makeQtProcessRunner).
std::shared_ptr<ProcessRunner> makeSystemProcessRunner();

}  // namespace kavori
