/*
 * Picks the process runner at compile time, so each build includes and calls only its own
 * platform's factory.
 */
#include "adb/system_process_runner.h"

#ifdef _WIN32
#include "adb/qt_process_runner.h"
#else
#include "adb/spawn_process_runner.h"
#endif

namespace kavori {

std::shared_ptr<ProcessRunner> makeSystemProcessRunner() {
#ifdef _WIN32
    return makeQtProcessRunner();
#else
    return makeSpawnProcessRunner();
#endif
}

}  // namespace kavori
