/*
 * Fills an Environment with the system clock, the token file path derived from the program folder,
 * the build-time addresses and the platform's image names; fields not assigned here keep their
 * initial values.
 */
#include "environment.h"

#include "build_config.h"
#include "program_path.h"

namespace kavori {

std::shared_ptr<Environment> makeRealEnvironment(const std::string& programDirectory) {
    auto env = std::make_shared<Environment>();
    env->clock = makeSystemClock();
    env->programDirectory = programDirectory;
    env->tokenFile = tokenFilePath(programDirectory);
    env->serviceBaseUrl = kServiceBaseUrl;
    env->vendorPageUrl = kVendorPageUrl;
#ifdef _WIN32
    env->adbImageName = "adb.exe";
    env->toolImageName = "kavori.exe";
#else
    env->adbImageName = "adb";
    env->toolImageName = "kavori";
#endif
    return env;
}

}  // namespace kavori
