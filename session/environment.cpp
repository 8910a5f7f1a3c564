#include "session/environment.h"

namespace kavori {

const AdbCommands& Environment::adb() const {
    std::call_once(m_adbMade, [this] {
        m_adb = std::make_unique<AdbCommands>(
            processes, adbProgram, childDeadlines,
            passAdbPort ? std::optional<int>(adbServerPort) : std::nullopt);
    });
    return *m_adb;
}

}  // namespace kavori
