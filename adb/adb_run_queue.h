#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adb/process_runner.h"

namespace kavori {

// How long each kind of child may run before it is killed. The real values suit a far phone
// (an "adb connect" across the world can take ~10 s); tests shorten them.
struct ChildDeadlines {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds disconnect{30000};
    std::chrono::milliseconds devices{10000};
    std::chrono::milliseconds startServer{20000};
    std::chrono::milliseconds kill{10000};  // the commands that end processes by name
};

// At most this many adb children of one adb program run at once.
constexpr int kMaxAdbRuns = 8;

// The adb runs of one adb program, shared by every AdbCommands of that program in the process:
// jobs run in the order they were queued, at most kMaxAdbRuns at a time, on short-lived worker
// threads (no thread per waiting job). Before the first job, "adb start-server" runs once, alone,
// within its deadline (adb clients that find no server each start one, and all but one fail);
// the workers wait for it without holding a lock while it runs.
class AdbRunQueue {
  public:
    struct Job;
    using JobHandle = std::shared_ptr<Job>;

    // The queue of `program` (made on first use; never destroyed).
    static std::shared_ptr<AdbRunQueue> of(const std::string& program);

    // Queues one run and returns at once. A disconnect of a device whose disconnect is still
    // waiting to start is not queued again: the waiting job is returned instead. When no worker
    // thread can be started, the job stays queued (a diagnostic line says so) and runs when a
    // worker next frees or is started.
    // With `within`, the whole job (its wait in the queue and for the server start included) is
    // bounded by that time from now: its run's deadline is cut to what is left, and a job that
    // has not started by then is withdrawn (started == false).
    JobHandle submit(const std::shared_ptr<ProcessRunner>& runner,
                     std::vector<std::string> arguments, ChildOutput output,
                     std::chrono::milliseconds deadline,
                     std::chrono::milliseconds startServerDeadline,
                     std::optional<std::chrono::milliseconds> within = std::nullopt);

    // Blocks until the job has run (its deadline bounds that, and `within` when it was given)
    // and returns its result. Any thread; a job may be awaited by several threads.
    static ProcessResult wait(const JobHandle& job);

    // Runs one job at once on the calling thread, outside the bound on runs at once (the close
    // action's listing must not wait behind hanging connects). It still waits for a server start
    // in progress, or makes the first one itself, within `within`; the whole call is bounded by
    // `within`. Blocks; gives what wait() would give.
    ProcessResult runNow(const std::shared_ptr<ProcessRunner>& runner,
                         std::vector<std::string> arguments, ChildOutput output,
                         std::chrono::milliseconds deadline,
                         std::chrono::milliseconds startServerDeadline,
                         std::chrono::milliseconds within);

    // The tool is closing: every queued connect that has not started is withdrawn, and connects
    // submitted from now on are not run (they give started == false). Disconnects still run.
    void refuseConnects();
    // adb has been ended: every queued job that has not started is withdrawn, and no job
    // submitted from now on runs (a new run would only start a new adb server).
    void refuseAll();
    // The close did not end the tool: jobs are taken again (those withdrawn stay dropped), and
    // "adb start-server" runs once, alone, before the next command, since the server may be gone.
    void acceptAgain();

  private:
    struct State;
    explicit AdbRunQueue(std::string program);
    static void work(std::shared_ptr<AdbRunQueue> queue);
    void startServerOnce(const Job& job);
    bool takeNext(JobHandle& job);
    void withdrawWaiting(bool connectsOnly);
    bool startWorker();

    std::string m_program;
    std::shared_ptr<State> m_state;
};

}  // namespace kavori
