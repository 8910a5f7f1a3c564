#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adb/process_runner.h"
#include "base/clock.h"
#include "base/deadline.h"
#include "base/mutex.h"

namespace kavori {

// The queue's two lanes, each with its own bound on runs at once in the whole process, whatever
// server they talk to. Connects go most at once: adb's server needs little of its own time per
// connect, and a connect to a far phone mostly waits on the link (16 at once fills it best; 32
// gained nothing more). Listings, disconnects and "adb version" have a lane of their own that
// connects cannot fill.
constexpr int kMaxAdbConnectRuns = 16;
constexpr int kMaxAdbOtherRuns = 4;
// Runs outside the lanes (runNow: the close action's listing, with the server start it may need)
// go one at a time.
constexpr int kMaxAdbAtOnceRuns = 1;
// So the process runs at most this many adb children at once, however many servers it uses and
// however many threads ask: every adb run of the tool goes through the queue, and each server's
// "adb start-server" runs in the place of the job that needs it.
constexpr int kMaxAdbRuns = kMaxAdbConnectRuns + kMaxAdbOtherRuns + kMaxAdbAtOnceRuns;

// One adb server as the tool reaches it: the adb program that talks to it and the port it
// listens on (adb's own ANDROID_ADB_SERVER_PORT, 5037 by default). Each server gets its own
// single "adb start-server".
struct AdbServerKey {
    std::string program;
    int port = 5037;
    // Every run names the port ("adb -P PORT ..."), so that it does not depend on the
    // environment's ANDROID_ADB_SERVER_PORT.
    bool passPort = false;
};

// What one queued run asks of adb.
enum class AdbJobKind {
    Connect,     // "connect DEVICE"
    Disconnect,  // "disconnect DEVICE"
    Devices,     // "devices"
    Version,     // "version": needs no server and starts none, so no "adb start-server" first
};

// Every adb run of the process, in two lanes: connects, and everything else (listings,
// disconnects, "adb version"). A server's jobs of a lane run in the order they were queued;
// servers take turns,
// the next job going to the server with the fewest of the lane's jobs running (one adb server
// handles its commands one after another, so a tool spread over several keeps them all busy). At
// most kMaxAdbConnectRuns connects and kMaxAdbOtherRuns others run at a time across all servers,
// on short-lived worker threads (no thread per waiting job), and kMaxAdbAtOnceRuns run at once
// outside the lanes (runNow). Before the first job of a server, "adb start-server" runs once, alone
// for that server, within its deadline (adb clients that find no server each start one, and all
// but one fail), on the worker of that job and in its place; the server's other workers wait for
// it without holding a lock or running a child. So the process never runs more than kMaxAdbRuns
// adb children at once.
class AdbRunQueue {
  public:
    struct Job;
    using JobHandle = std::shared_ptr<Job>;

    // The process's queue (made on first use; never destroyed).
    static AdbRunQueue& shared();

    // Queues one run and returns at once. A disconnect of a device whose disconnect is still
    // waiting to start on the same server is not queued again: the waiting job is returned
    // instead. When no worker thread can be started, the job stays queued (a diagnostic line says
    // so) and runs when a worker next frees or is started.
    // With `within`, the whole job (its wait in the queue and for the server start included) is
    // bounded by that deadline: its run's deadline is cut to what is left, and a job that has not
    // started when it passes is withdrawn (started == false). The job keeps `clock`, the clock
    // `within` is on, alive as long as the job lives; without it (null), the caller sees to it
    // that that clock outlives the job. The runs' own deadlines are real time whatever the clock.
    JobHandle submit(const AdbServerKey& server, const std::shared_ptr<ProcessRunner>& runner,
                     AdbJobKind kind, const std::string& device, ChildOutput output,
                     std::chrono::milliseconds deadline,
                     std::chrono::milliseconds startServerDeadline,
                     std::optional<Deadline> within = std::nullopt,
                     std::shared_ptr<const Clock> clock = nullptr);

    // Blocks until the job has run (its deadline bounds that, and `within` when it was given)
    // and returns its result. A job still waiting for a worker or its server when `within`
    // passes is withdrawn then. Any thread; a job may be awaited by several threads.
    static ProcessResult wait(const JobHandle& job) EXCLUDES(s_mutex);

    // Runs one job at once on the calling thread, outside the lanes (the close action's listing
    // must not wait behind hanging connects), kMaxAdbAtOnceRuns at a time: a second caller waits
    // for the first one's run to end. It still waits for its server's start in progress, or makes
    // the first one itself; the whole call is bounded by `within` (whose clock outlives the call).
    // Blocks; gives what wait() would give ("not started in time" when `within` passed first).
    ProcessResult runNow(const AdbServerKey& server, const std::shared_ptr<ProcessRunner>& runner,
                         AdbJobKind kind, const std::string& device, ChildOutput output,
                         std::chrono::milliseconds deadline,
                         std::chrono::milliseconds startServerDeadline, const Deadline& within);

    // The tool is closing: every connect to `server` queued and not started is withdrawn, and
    // connects submitted from now on are not run (they give started == false). Others still run.
    void refuseConnects(const AdbServerKey& server);
    // adb has been ended: every job for `server` that has not started is withdrawn, and no job
    // submitted for it from now on runs (a new run would only start a new adb server).
    void refuseAll(const AdbServerKey& server);
    // The close did not end the tool: jobs for `server` are taken again (those withdrawn stay
    // dropped), and "adb start-server" runs once, alone, before its next command, since the
    // server may be gone.
    void acceptAgain(const AdbServerKey& server);

  private:
    struct State;
    struct Server;
    AdbRunQueue();
    void work(int lane) EXCLUDES(s_mutex);
    void startServerOnce(const Job& job) EXCLUDES(s_mutex);
    bool takeNext(int lane, JobHandle& job) EXCLUDES(s_mutex);
    void forgetWaiting(const JobHandle& job) REQUIRES(s_mutex);
    bool startWorker(int lane) EXCLUDES(s_mutex);
    void withdrawWaiting(Server& server, bool connectsOnly) REQUIRES(s_mutex);
    bool takeAtOnceRun(const Deadline& within) EXCLUDES(s_mutex);
    void endAtOnceRun() EXCLUDES(s_mutex);

    // Guards the queue's state, its jobs and the servers it knows. The process has one queue
    // (never destroyed), so one lock of the class: a single name, which the analysis follows
    // through a job's pointer to its server as well as through the queue's own state.
    static Mutex s_mutex;
    std::shared_ptr<State> m_state;
};

}  // namespace kavori
