/*
 * Rewrites path text without touching the disk, and reads environment variables, recording a test
 * failure for a gap.
 */
#include "tests/windows/wine_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace kavori::testing {

std::string windowsPath(const std::string& path) {
    // A relative or empty path gets no drive.
    std::string result = !path.empty() && path[0] == '/' ? "Z:" + path : path;
    std::replace(result.begin(), result.end(), '/', '\\');
    return result;
}

std::string requiredEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        // ADD_FAILURE is non-fatal: the caller runs on with an empty string, so it must check for
        // that itself.
        ADD_FAILURE() << name << " is not set; run these tests through scripts/test-windows, which "
                      << "starts the simulator and the adb server they need";
        return {};
    }
    return value;
}

}  // namespace kavori::testing
