#include "adb/adb_commands.h"

#include <utility>

#include "base/diagnostics.h"

namespace kavori {

AdbCommands::AdbCommands(std::shared_ptr<ProcessRunner> runner, std::string adbProgram,
                         ChildDeadlines deadlines)
    : m_runner(std::move(runner)), m_adbProgram(std::move(adbProgram)), m_deadlines(deadlines) {}

AdbRunQueue::JobHandle AdbCommands::queue(std::vector<std::string> arguments, ChildOutput output,
                                          std::chrono::milliseconds deadline) const {
    return AdbRunQueue::of(m_adbProgram)
        ->submit(m_runner, std::move(arguments), output, deadline, m_deadlines.startServer);
}

void AdbCommands::connectDevice(const std::string& device) const {
    try {
        AdbRunQueue::wait(
            queue({"connect", device}, ChildOutput::PassThrough, m_deadlines.connect));
    } catch (...) {
        // Out of memory queueing: nothing was run, as with a missing adb.
    }
}

void AdbCommands::disconnectDevice(const std::string& device) const {
    try {
        AdbRunQueue::wait(
            queue({"disconnect", device}, ChildOutput::PassThrough, m_deadlines.disconnect));
    } catch (...) {
    }
}

void AdbCommands::queueConnect(const std::string& device) const {
    try {
        queue({"connect", device}, ChildOutput::PassThrough, m_deadlines.connect);
    } catch (...) {
        writeDiagnostic("adb connect " + device + ": could not be queued");
    }
}

void AdbCommands::queueDisconnect(const std::string& device) const {
    try {
        queue({"disconnect", device}, ChildOutput::PassThrough, m_deadlines.disconnect);
    } catch (...) {
        writeDiagnostic("adb disconnect " + device + ": could not be queued");
    }
}

std::vector<std::string> AdbCommands::listTcpDevices() const {
    return listing(false);
}

std::vector<std::string> AdbCommands::listing(bool atOnce) const {
    const auto queue = AdbRunQueue::of(m_adbProgram);
    const ProcessResult result =
        atOnce ? queue->runNow(m_runner, {"devices"}, ChildOutput::Capture, m_deadlines.devices,
                               m_deadlines.startServer, m_deadlines.devices)
               : AdbRunQueue::wait(queue->submit(m_runner, {"devices"}, ChildOutput::Capture,
                                                 m_deadlines.devices, m_deadlines.startServer,
                                                 m_deadlines.devices));
    if (!result.started || result.timedOut) {
        if (!result.started && !result.error.empty() && result.error.rfind("adb ", 0) == 0) {
            writeDiagnostic(result.error);
        }
        return {};
    }
    DeviceListing listing = parseTcpDeviceListing(result.output);
    for (const std::string& piece : listing.examined) {
        writeDiagnostic(piece);
    }
    return std::move(listing.devices);
}

void AdbCommands::disconnectAll() const {
    for (const std::string& device : listing(true)) {
        queueDisconnect(device);
    }
}

void AdbCommands::refuseConnects() const {
    AdbRunQueue::of(m_adbProgram)->refuseConnects();
}

void AdbCommands::refuseAll() const {
    AdbRunQueue::of(m_adbProgram)->refuseAll();
}

void AdbCommands::acceptAgain() const {
    AdbRunQueue::of(m_adbProgram)->acceptAgain();
}

}  // namespace kavori
