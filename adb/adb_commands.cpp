#include "adb/adb_commands.h"

#include <mutex>
#include <set>
#include <utility>

#include "base/diagnostics.h"
#include "base/threads.h"

namespace kavori {
namespace {

// adb clients that find no server each start one, and all but one of those servers fail: the
// connects started together for a group's phones would lose most of their phones. So the first
// command of the run for a given adb program is preceded by "adb start-server", one caller at a
// time; the others wait for it, then everything runs side by side.
void startServerOnce(ProcessRunner& runner, const std::string& adbProgram) {
    static auto* mutex = new std::mutex;               // never destroyed: detached callers
    static auto* started = new std::set<std::string>;  // guarded by *mutex
    std::lock_guard<std::mutex> lock(*mutex);
    if (started->insert(adbProgram).second) {
        runner.run(adbProgram, {"start-server"}, ChildOutput::Discard);
    }
}

void runDisconnect(ProcessRunner& runner, const std::string& adbProgram,
                   const std::string& device) {
    startServerOnce(runner, adbProgram);
    runner.run(adbProgram, {"disconnect", device}, ChildOutput::PassThrough);
}

}  // namespace

AdbCommands::AdbCommands(std::shared_ptr<ProcessRunner> runner, std::string adbProgram)
    : m_runner(std::move(runner)), m_adbProgram(std::move(adbProgram)) {}

void AdbCommands::connectDevice(const std::string& device) const {
    startServerOnce(*m_runner, m_adbProgram);
    m_runner->run(m_adbProgram, {"connect", device}, ChildOutput::PassThrough);
}

void AdbCommands::disconnectDevice(const std::string& device) const {
    runDisconnect(*m_runner, m_adbProgram, device);
}

std::vector<std::string> AdbCommands::listTcpDevices() const {
    startServerOnce(*m_runner, m_adbProgram);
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
