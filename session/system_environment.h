#pragma once

#include <memory>

#include "session/environment.h"

namespace kavori {

// The parts of the real environment that every face shares: libcurl, the system's process
// runner, clock and resolver, the adb program under the working directory, the kill command and
// the image names. The token file, the service and vendor addresses and the openers are the
// face's to set.
std::shared_ptr<Environment> makeSystemEnvironment();

}  // namespace kavori
