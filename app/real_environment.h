#pragma once

#include <memory>
#include <string>

#include "session/environment.h"

namespace kavori {

// The real environment for an executable in `programDirectory`, with the build-time service and
// vendor addresses: libcurl, QProcess children, the system clock and resolver, the token file
// beside the executable, the adb program under the working directory, the system's openers.
std::shared_ptr<Environment> makeRealEnvironment(const std::string& programDirectory);

}  // namespace kavori
