#include "adb_commands.h"

#include <utility>

#include "diagnostics.h"
#include "threads.h"

namespace kavori {
namespace {

void runDisconnect(ProcessRunner& runner, const std::string& adbProgram,
                   const std::string& device) {
    runner.run(adbProgram, {"disconnect", device}, ChildOutput::PassThrough);
}

}  // namespace

AdbCommands::AdbCommands(std::shared_ptr<ProcessRunner> runner, std::string adbProgram)
    : m_runner(std::move(runner)), m_adbProgram(std::move(adbProgram)) {}

void AdbCommands::connectDevice(const std::string& device) const {
    m_runner->run(m_adbProgram, {"connect", device}, ChildOutput::PassThrough);
}

void AdbCommands::disconnectDevice(const std::string& device) const {
    runDisconnect(*m_runner, m_adbProgram, device);
}

std::vector<std::string> AdbCommands::listTcpDevices() const {
    const ProcessResult result = m_runner->run(m_adbProgram, {"devices"}, ChildOutput::Capture);
    if (!result.started) {
        return {};
    }
    DeviceListing listing = parseTcpDeviceListing(result.output);
    for (const std::string& piece : listing.examined) {
        writeDiagnostic(piece);
    }
    return std::move(listing.devices);
}

void AdbCommands::disconnectAll() const {
    for (const std::string& device : listTcpDevices()) {
        // The thread owns copies of everything it touches: this object may be gone before it runs.
        auto body = [runner = m_runner, program = m_adbProgram, device] {
            runDisconnect(*runner, program, device);
        };
        if (!startDetached("adb-disconnect", body)) {
            body();
        }
    }
}

}  // namespace kavori
