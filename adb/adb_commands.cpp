/*
 * Turns requests to adb into jobs for the process-wide AdbRunQueue, each carrying the server key,
 * runner, clock and deadlines fixed at construction. connectDevice and disconnectDevice wait for
 * their job and drop its result, queueConnect and queueDisconnect do not wait, and listing and
 * clientVersion read the captured output back. disconnectAll goes through listing first and then
 * queues one job per device. The version cache is the one member that changes after construction;
 * copies share it, and its fields are read and written under its mutex.
 */
#include "adb/adb_commands.h"

#include <utility>

#include "adb/adb_program.h"
#include "base/diagnostics.h"

namespace kavori {

namespace {

// The real clock as a pointer that owns nothing: it is never destroyed.
std::shared_ptr<const Clock> orRealClock(std::shared_ptr<const Clock> clock) {
    // The aliasing constructor over an empty pointer gives a non-null pointer with no control
    // block, so m_clock can be dereferenced without a null test.
    return clock ? std::move(clock)
                 : std::shared_ptr<const Clock>(std::shared_ptr<void>(), &realClock());
}

}  // namespace

// The server key holds a port in either case, with a flag for whether the caller chose it: 5038
// passed in gives {adbProgram, 5038, true}, none gives {adbProgram, adbServerPort(), false}.
AdbCommands::AdbCommands(std::shared_ptr<ProcessRunner> runner, std::string adbProgram,
                         ChildDeadlines deadlines, std::optional<int> serverPort,
                         std::shared_ptr<const Clock> clock)
    : m_runner(std::move(runner)),
      m_server{std::move(adbProgram), serverPort.value_or(adbServerPort()), serverPort.has_value()},
      m_deadlines(deadlines),
      m_clock(orRealClock(std::move(clock))) {}

AdbRunQueue::JobHandle AdbCommands::queue(AdbJobKind kind, const std::string& device,
                                          std::chrono::milliseconds deadline) const {
    // The std::nullopt stands where listing and clientVersion pass a Deadline for their whole
    // call; `deadline` here is for the run itself.
    return AdbRunQueue::shared().submit(m_server, m_runner, kind, device, ChildOutput::PassThrough,
                                        deadline, m_deadlines.startServer, std::nullopt, m_clock);
}

void AdbCommands::connectDevice(const std::string& device) const {
    try {
        AdbRunQueue::wait(queue(AdbJobKind::Connect, device, m_deadlines.connect));
    } catch (...) {
        // Out of memory queueing: nothing was run, as with a missing adb.
    }
}

void AdbCommands::disconnectDevice(const std::string& device) const {
    try {
        AdbRunQueue::wait(queue(AdbJobKind::Disconnect, device, m_deadlines.disconnect));
    } catch (...) {
    }
}

void AdbCommands::queueConnect(const std::string& device) const {
    try {
        // The handle is dropped at once, so the outcome of the run never comes back here; a
        // failure to queue it is all that can be reported.
        queue(AdbJobKind::Connect, device, m_deadlines.connect);
    } catch (...) {
        writeDiagnostic("adb connect " + device + ": could not be queued");
    }
}

void AdbCommands::queueDisconnect(const std::string& device) const {
    try {
        queue(AdbJobKind::Disconnect, device, m_deadlines.disconnect);
    } catch (...) {
        writeDiagnostic("adb disconnect " + device + ": could not be queued");
    }
}

std::vector<std::string> AdbCommands::listTcpDevices() const {
    return listing(false);
}

std::vector<std::string> AdbCommands::listing(bool atOnce) const {
    AdbRunQueue& queue = AdbRunQueue::shared();
    // Started before the job is submitted, so that time spent waiting for a free run counts too.
    const Deadline within(*m_clock, m_deadlines.devices);
    const ProcessResult result =
        atOnce ? queue.runNow(m_server, m_runner, AdbJobKind::Devices, {}, ChildOutput::Capture,
                              m_deadlines.devices, m_deadlines.startServer, within)
               : AdbRunQueue::wait(queue.submit(m_server, m_runner, AdbJobKind::Devices, {},
                                                ChildOutput::Capture, m_deadlines.devices,
                                                m_deadlines.startServer, within, m_clock));
    // A run killed at its deadline may have written only part of the list, so its output is
    // dropped, not parsed as a shorter list.
    if (!result.started || result.timedOut) {
        if (result.withdrawn) {
            writeDiagnostic(result.error);  // the queue's reason; a missing adb says nothing
        }
        return {};
    }
    // Parsing can throw, so it comes before the first diagnostic line is written.
    DeviceListing listing = parseTcpDeviceListing(result.output);
    for (const std::string& piece : listing.examined) {
        writeDiagnostic(piece);
    }
    // A member of a local is not moved implicitly on return; without std::move the vector would be
    // copied.
    return std::move(listing.devices);
}

void AdbCommands::disconnectAll() const {
    for (const std::string& device : listing(true)) {
        queueDisconnect(device);
    }
}

std::optional<int> adbClientVersion(const std::string& versionOutput) {
    static const std::string kLead = "Android Debug Bridge version 1.0.";
    const std::size_t at = versionOutput.find(kLead);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    int version = 0;
    std::size_t digits = 0;
    // Six digits at most keep `version` within an int; a longer number is cut, not refused:
    // "1.0.1234567" gives 123456.
    for (std::size_t i = at + kLead.size(); i < versionOutput.size() && digits < 6; ++i, ++digits) {
        const char c = versionOutput[i];
        if (c < '0' || c > '9') {
            break;
        }
        version = version * 10 + (c - '0');
    }
    return digits == 0 ? std::nullopt : std::optional<int>(version);
}

std::optional<int> AdbCommands::clientVersion() const {
    const Deadline within(*m_clock, m_deadlines.devices);
    {
        MutexLock lock(m_version->mutex);
        bool shared = false;  // another caller's run was on its way: its answer is this one's
        while (!m_version->version && m_version->asking && !within.passed()) {
            shared = true;
            within.wait(m_version->answered, lock);
        }
        // Covers a version already read, a deadline that passed while another caller's run was
        // still on its way, and a shared run that ended without an answer. In the last case
        // returning nothing keeps a crowd of waiters from each starting a run in turn.
        if (m_version->version || m_version->asking || shared) {
            return m_version->version;
        }
        // Set under the same lock as the test above, so two callers cannot both decide to run adb;
        // the lock is then released for the run itself.
        m_version->asking = true;
    }
    std::optional<int> version;
    // No exception may leave this block: `asking` would stay true, and later callers would wait
    // out their deadlines for an answer nobody is fetching.
    try {
        const ProcessResult result = AdbRunQueue::wait(AdbRunQueue::shared().submit(
            m_server, m_runner, AdbJobKind::Version, {}, ChildOutput::Capture, m_deadlines.devices,
            m_deadlines.startServer, within, m_clock));
        if (result.started && !result.timedOut) {
            version = adbClientVersion(result.output);
        }
    } catch (...) {
        // Out of memory queueing: nothing was run, as with a missing adb.
    }
    MutexLock lock(m_version->mutex);
    m_version->asking = false;
    // A failure is not stored, so the next call asks again.
    if (version) {
        m_version->version = version;
    }
    // Needed after a failure too: the waiters have to see `asking` fall instead of waiting until
    // their deadlines.
    m_version->answered.notify_all();
    return version;
}

// Neither this nor the two members below record anything in the object: the other members go on
// submitting as before, and the shared queue is told by server key.
void AdbCommands::refuseConnects() const {
    AdbRunQueue::shared().refuseConnects(m_server);
}

void AdbCommands::refuseAll() const {
    AdbRunQueue::shared().refuseAll(m_server);
}

void AdbCommands::acceptAgain() const {
    AdbRunQueue::shared().acceptAgain(m_server);
}

}  // namespace kavori
