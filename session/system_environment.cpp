#include "session/system_environment.h"

#include "adb/adb_program.h"
#include "adb/process_killer.h"
#include "adb/system_process_runner.h"
#include "net/system_resolver.h"
#include "service/curl_transport.h"

namespace kavori {

std::shared_ptr<Environment> makeSystemEnvironment() {
    auto env = std::make_shared<Environment>();
    env->http = makeCurlTransport();
    env->processes = makeSystemProcessRunner();
    env->clock = makeSystemClock();
    env->resolver = makeSystemResolver();
    env->adb.program = defaultAdbProgram();
    env->killCommand = defaultKillCommand();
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
