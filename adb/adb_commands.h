#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adb/adb_run_queue.h"
#include "adb/child_deadlines.h"
#include "adb/device_listing.h"
#include "adb/process_runner.h"
#include "base/clock.h"
#include "base/mutex.h"

namespace kavori {

// The protocol version in the output of "adb version" ("Android Debug Bridge version 1.0.41"
// gives 41); nothing when the output has no such line.
std::optional<int> adbClientVersion(const std::string& versionOutput);

// The things the tool asks of adb, each one run of the adb program through a ProcessRunner
// (separate arguments, no shell, no input, error output discarded, the exit status not looked at),
// in the process's adb run queue (AdbRunQueue): connects and the other runs each in a lane of
// their own with its own bound on runs at once, in order, after one
// "adb start-server" for its server, each run killed past its deadline (a diagnostic line names
// it). No run goes around the queue, so however many servers the tool uses, the process runs at
// most kMaxAdbRuns adb children at once. Its server is the adb program with the server port adb
// itself uses (adbServerPort). Holds no state of its own but the client version once read: any
// thread may call any member, many at once, and a copy may be dropped while runs it queued are
// still waiting.
class AdbCommands {
  public:
    // `adbProgram` is run as given (see defaultAdbProgram()). With `serverPort`, every run names
    // that server ("adb -P PORT ..."); without, adb picks its own (adbServerPort()). `clock`
    // times the listings' bounds (their wait in the queue and for the server start); every job
    // queued keeps it alive as long as the job lives. Null: realClock(). The children's own
    // deadlines are real time whatever the clock.
    AdbCommands(std::shared_ptr<ProcessRunner> runner, std::string adbProgram,
                ChildDeadlines deadlines = ChildDeadlines(),
                std::optional<int> serverPort = std::nullopt,
                std::shared_ptr<const Clock> clock = nullptr);

    // "adb connect DEVICE" / "adb disconnect DEVICE": the device text is one argument, passed on
    // unchanged, whatever it holds. adb's standard output goes to the tool's own standard output
    // as diagnostic lines. Blocks until adb has ended or was killed at its deadline (plus any wait
    // in the queue). A missing adb does nothing; never throws.
    void connectDevice(const std::string& device) const;
    void disconnectDevice(const std::string& device) const;

    // The same, queued without waiting: returns at once. A disconnect of a device whose disconnect
    // still waits in the queue is not queued twice.
    void queueConnect(const std::string& device) const;
    void queueDisconnect(const std::string& device) const;

    // "adb devices": blocks until adb has ended, writes every examined line of its output as a
    // diagnostic line and returns the TCP devices in listing order (parseTcpDeviceListing).
    // The whole call, its wait for a free run and for adb's server included, is bounded by the
    // devices deadline. A missing adb, or no listing in time, gives an empty list and no
    // diagnostic line of the listing. Throws AdbListingError when the output is not plain ASCII
    // (nothing is written then).
    std::vector<std::string> listTcpDevices() const;

    // Lists the TCP devices and queues one disconnect per device; returns without waiting for
    // the disconnects. The listing runs at once, outside the bound on adb runs at once (hanging
    // connects do not hold it back), and is bounded as listTcpDevices is. Throws AdbListingError
    // out of the listing, before any disconnect is queued.
    void disconnectAll() const;

    // The version of the adb program's own protocol, from "adb version" ("Android Debug Bridge
    // version 1.0.41" gives 41), run in the queue's lane of other runs (it needs no server and
    // starts none, so no "adb start-server" comes first); later calls give the first answer.
    // Callers at once (every server answering at once asks) share one run: the others wait for
    // its answer. The whole call, its wait for a free run included, is bounded by the devices
    // deadline on the clock. Nothing when adb is missing, says no such line, or no run was free
    // in time (asked again next time). Blocks; any thread.
    std::optional<int> clientVersion() const;

    // The tool is closing: connects still waiting in this program's queue are withdrawn and no
    // later connect runs (AdbRunQueue::refuseConnects).
    void refuseConnects() const;
    // adb has been ended: nothing still waiting runs, nor anything queued later
    // (AdbRunQueue::refuseAll).
    void refuseAll() const;
    // The tool outlived its close: runs are taken again, after a fresh "adb start-server"
    // (AdbRunQueue::acceptAgain).
    void acceptAgain() const;

  private:
    std::vector<std::string> listing(bool atOnce) const;
    AdbRunQueue::JobHandle queue(AdbJobKind kind, const std::string& device,
                                 std::chrono::milliseconds deadline) const;

    std::shared_ptr<ProcessRunner> m_runner;
    AdbServerKey m_server;
    ChildDeadlines m_deadlines;
    std::shared_ptr<const Clock> m_clock;  // never null
    // Shared by copies; set once a version was read.
    struct VersionCache {
        Mutex mutex;
        std::optional<int> version GUARDED_BY(mutex);
        bool asking GUARDED_BY(mutex) = false;  // a caller's "adb version" is on its way
        ConditionVariable answered;             // it has ended
    };
    std::shared_ptr<VersionCache> m_version = std::make_shared<VersionCache>();
};

}  // namespace kavori
