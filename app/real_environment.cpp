/*
 * Assembles the Environment that the controller and its session work with. Transport, process
 * runner, clock and resolver come from factories, so their users see only the interfaces; paths,
 * addresses and image names are plain values. runApplication may still adjust the result before
 * the controller receives it.
 */
#include "app/real_environment.h"
#include "adb/adb_program.h"
#include "adb/process_killer.h"
#include "adb/system_process_runner.h"
#include "app/build_config.h"
#include "app/desktop_opener.h"
#include "base/program_path.h"
#include "relay/system_resolver.h"
#include "service/curl_transport.h"

namespace kavori {

std::shared_ptr<Environment> makeRealEnvironment(const std::string& programDirectory) {
    auto env = std::make_shared<Environment>();
    env->http = makeCurlTransport();
    env->processes = makeSystemProcessRunner();
    env->clock = makeSystemClock();
    env->resolver = makeSystemResolver();
    env->tokenFile = tokenFilePath(programDirectory);
    env->adbProgram = defaultAdbProgram();
    env->serviceBaseUrl = kServiceBaseUrl;
    env->vendorPageUrl = kVendorPageUrl;
    env->killCommand = defaultKillCommand();
#ifdef _WIN32
    env->adbImageName = "adb.exe";
    env->toolImageName = "kavori.exe";
#else
    env->adbImageName = "adb";
    env->toolImageName = "kavori";
#endif
    // Only stores the functions; nothing is opened until an action calls them.
    env->openDocument = openDocumentWithSystem;
    env->openUrl = openUrlWithSystem;
    return env;
}

}  // namespace kavori
