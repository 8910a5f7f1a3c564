#include "adb/adb_run_queue.h"

#include <algorithm>
#include <deque>
#include <map>

#include "base/diagnostics.h"
#include "base/mutex.h"
#include "base/threads.h"

namespace kavori {
namespace {

// Key of the server map, such as "adb@5037". Two programs on one port count as two servers, each
// with its own start and refusal state.
std::string serverName(const AdbServerKey& server) {
    return server.program + "@" + std::to_string(server.port);
}

std::vector<std::string> argumentsOf(AdbJobKind kind, const std::string& device) {
    switch (kind) {
        case AdbJobKind::Connect:
            return {"connect", device};
        case AdbJobKind::Disconnect:
            return {"disconnect", device};
        case AdbJobKind::Version:
            return {"version"};
        case AdbJobKind::Devices:
            break;
    }
    return {"devices"};
}

// "adb version" is answered by the client itself: it needs no server and starts none.
bool needsServer(AdbJobKind kind) {
    return kind != AdbJobKind::Version;
}

// The lanes: connects, and the rest.
constexpr int kConnectLane = 0;
// With separate lanes, connects that hang use up only their own workers, and disconnects and
// listings still get through.
constexpr int kLanes = 2;
constexpr int kLaneBound[kLanes] = {kMaxAdbConnectRuns, kMaxAdbOtherRuns};

int laneOf(AdbJobKind kind) {
    return kind == AdbJobKind::Connect ? kConnectLane : 1;
}

// A run's deadline cut to what is left of its job's bound (at least 1 ms).
std::chrono::milliseconds cut(std::chrono::milliseconds deadline,
                              const std::optional<Deadline>& endBy) {
    return endBy ? std::min(deadline, std::max(std::chrono::milliseconds(1), endBy->left()))
                 : deadline;
}

// The arguments of one run for `server`: "-P PORT" first when the server asks for it.
std::vector<std::string> withServer(const std::vector<std::string>& lead,
                                    std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), lead.begin(), lead.end());
    return arguments;
}

std::vector<std::string> leadOf(const AdbServerKey& server) {
    if (!server.passPort) {
        return {};
    }
    return {"-P", std::to_string(server.port)};
}

}  // namespace

// What the queue knows of one adb server.
struct AdbRunQueue::Server {
    enum class Start { NotStarted, Starting, Started };
    Start start GUARDED_BY(s_mutex) = Start::NotStarted;
    // The server was ended while a start was under way: the next command starts it again.
    bool stale GUARDED_BY(s_mutex) = false;
    enum class Refusing { Nothing, Connects, Everything };
    Refusing refusing GUARDED_BY(s_mutex) = Refusing::Nothing;
    std::map<std::string, JobHandle> waitingDisconnects GUARDED_BY(s_mutex);  // device -> job
    // Jobs of each lane taken by a worker and not yet done.
    int running[kLanes] GUARDED_BY(s_mutex) = {};

    bool refuses(AdbJobKind kind) const REQUIRES(s_mutex) {
        return refusing == Refusing::Everything ||
               (refusing == Refusing::Connects && kind == AdbJobKind::Connect);
    }
};

struct AdbRunQueue::Job {
    AdbJobKind kind = AdbJobKind::Devices;
    std::string device;
    std::string program;
    std::vector<std::string> lead;  // before every command: "-P PORT", or nothing
    Server* server = nullptr;       // lives as long as the queue
    std::shared_ptr<ProcessRunner> runner;
    ChildOutput output = ChildOutput::Discard;
    std::chrono::milliseconds deadline{0};
    std::chrono::milliseconds startServerDeadline{0};
    std::optional<Deadline> endBy;
    std::shared_ptr<const Clock> clock;  // endBy's, kept alive with the job (may be null)
    bool started GUARDED_BY(s_mutex) = false;
    bool withdrawn GUARDED_BY(s_mutex) = false;
    bool done GUARDED_BY(s_mutex) = false;
    ProcessResult result GUARDED_BY(s_mutex);
    ConditionVariable finished;
};

struct AdbRunQueue::State {
    ConditionVariable serverChanged;
    std::deque<JobHandle> jobs[kLanes] GUARDED_BY(s_mutex);
    std::map<std::string, Server> servers GUARDED_BY(s_mutex);  // never erased
    int workers[kLanes] GUARDED_BY(s_mutex) = {};
    int atOnceRuns GUARDED_BY(s_mutex) = 0;  // runNow calls past their wait for a turn
    ConditionVariable atOnceEnded;

    Server& server(const AdbServerKey& key) REQUIRES(s_mutex) { return servers[serverName(key)]; }
};

// Constant-initialized: there before any caller.
Mutex AdbRunQueue::s_mutex;

AdbRunQueue::AdbRunQueue() : m_state(std::make_shared<State>()) {}

AdbRunQueue& AdbRunQueue::shared() {
    static auto* queue = new AdbRunQueue;  // never destroyed: detached callers
    return *queue;
}

AdbRunQueue::JobHandle AdbRunQueue::submit(const AdbServerKey& server,
                                           const std::shared_ptr<ProcessRunner>& runner,
                                           AdbJobKind kind, const std::string& device,
                                           ChildOutput output, std::chrono::milliseconds deadline,
                                           std::chrono::milliseconds startServerDeadline,
                                           std::optional<Deadline> within,
                                           std::shared_ptr<const Clock> clock) {
    auto job = std::make_shared<Job>();
    job->endBy = std::move(within);
    job->clock = std::move(clock);
    job->kind = kind;
    job->device = device;
    job->program = server.program;
    job->lead = leadOf(server);
    job->runner = runner;
    job->output = output;
    job->deadline = deadline;
    job->startServerDeadline = startServerDeadline;
    bool needWorker = false;
    {
        MutexLock lock(s_mutex);
        Server& state = m_state->server(server);
        job->server = &state;
        if (state.refuses(kind)) {
            job->withdrawn = true;
            job->done = true;
            return job;
        }
        if (kind == AdbJobKind::Disconnect) {
            auto [waiting, added] = state.waitingDisconnects.emplace(device, job);
            if (!added) {
                return waiting->second;
            }
        }
        const int lane = laneOf(kind);
        m_state->jobs[lane].push_back(job);
        needWorker = m_state->workers[lane] < kLaneBound[lane];
        if (needWorker) {
            ++m_state->workers[lane];
        }
    }
    if (needWorker && !startWorker(laneOf(kind))) {
        writeDiagnostic("adb " + argumentsOf(kind, device).front() +
                        ": no thread could be started for it now; it waits in the queue");
    }
    return job;
}

bool AdbRunQueue::startWorker(int lane) {
    if (startDetached("adb-run", [this, lane] { work(lane); })) {
        return true;
    }
    MutexLock lock(s_mutex);
    --m_state->workers[lane];
    return false;
}

// Takes the lane's next job that is still wanted: the first waiting job of the server that has the
// fewest of the lane's jobs running, so that servers take turns (each handles its own commands
// one after another, and a tool spread over several keeps them all busy); a server's own jobs
// keep their order. False when the lane is empty (the worker then ends).
bool AdbRunQueue::takeNext(int lane, JobHandle& job) {
    State& state = *m_state;
    MutexLock lock(s_mutex);
    std::deque<JobHandle>& jobs = state.jobs[lane];
    for (;;) {
        while (!jobs.empty() && jobs.front()->withdrawn) {
            forgetWaiting(jobs.front());
            jobs.pop_front();
        }
        if (jobs.empty()) {
            break;
        }
        // Looks no further than one job of every server.
        std::size_t best = 0;
        std::vector<const Server*> seen;
        for (std::size_t i = 0; i < jobs.size() && seen.size() < state.servers.size(); ++i) {
            const Server* server = jobs[i]->server;
            if (jobs[i]->withdrawn || std::find(seen.begin(), seen.end(), server) != seen.end()) {
                continue;
            }
            seen.push_back(server);
            if (server->running[lane] < jobs[best]->server->running[lane]) {
                best = i;
            }
        }
        job = jobs[best];
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(best));
        forgetWaiting(job);
        if (!job->withdrawn) {
            ++job->server->running[lane];
            return true;
        }
    }
    job.reset();
    --state.workers[lane];
    return false;
}

// A job leaves the queue: a disconnect no longer stands for its device's next one.
void AdbRunQueue::forgetWaiting(const JobHandle& job) {
    if (job->kind == AdbJobKind::Disconnect) {
        auto& waiting = job->server->waitingDisconnects;
        const auto found = waiting.find(job->device);
        if (found != waiting.end() && found->second == job) {
            waiting.erase(found);
        }
    }
}

void AdbRunQueue::work(int lane) {
    JobHandle job;
    while (takeNext(lane, job)) {
        if (needsServer(job->kind)) {
            startServerOnce(*job);
        }
        {
            MutexLock lock(s_mutex);
            if (job->withdrawn || (job->endBy && job->endBy->passed())) {
                job->withdrawn = true;
                job->done = true;
                --job->server->running[lane];
                job->finished.notify_all();
                continue;
            }
            job->started = true;
            job->finished.notify_all();
        }
        ProcessResult result = job->runner->run(
            job->program, withServer(job->lead, argumentsOf(job->kind, job->device)), job->output,
            cut(job->deadline, job->endBy));
        MutexLock lock(s_mutex);
        --job->server->running[lane];
        job->result = std::move(result);
        job->done = true;
        job->finished.notify_all();
    }
}

// The first job of a server runs "adb start-server" alone; the server's other jobs wait for it
// (no lock held meanwhile), each no longer than its own bound. When the server was found gone
// (acceptAgain), its next job starts it again the same way.
void AdbRunQueue::startServerOnce(const Job& job) {
    State& state = *m_state;
    Server& server = *job.server;
    {
        MutexLock lock(s_mutex);
        for (;;) {
            if (server.start == Server::Start::Started) {
                return;
            }
            if (server.start == Server::Start::NotStarted) {
                server.start = Server::Start::Starting;
                break;
            }
            if (!job.endBy) {
                state.serverChanged.wait(lock);
            } else if (job.endBy->passed()) {
                return;  // out of time: the caller sees that its bound has passed
            } else {
                job.endBy->wait(state.serverChanged, lock);
            }
        }
    }
    job.runner->run(job.program, withServer(job.lead, {"start-server"}), ChildOutput::Discard,
                    cut(job.startServerDeadline, job.endBy));
    MutexLock lock(s_mutex);
    // Started also after a failure: each command then tries alone.
    server.start = server.stale ? Server::Start::NotStarted : Server::Start::Started;
    server.stale = false;
    state.serverChanged.notify_all();
}

ProcessResult AdbRunQueue::wait(const JobHandle& job) {
    MutexLock lock(s_mutex);
    if (job->endBy) {
        while (!job->started && !job->done && !job->endBy->passed()) {
            job->endBy->wait(job->finished, lock);
        }
        if (!job->started && !job->done) {
            job->withdrawn = true;  // still waiting for a worker or the server: it will not run
        }
    }
    if (job->withdrawn && !job->started) {
        ProcessResult result;
        result.withdrawn = true;
        result.error =
            "adb " + argumentsOf(job->kind, job->device).front() + ": not started in time";
        return result;
    }
    while (!job->done) {
        job->finished.wait(lock);
    }
    return job->result;
}

ProcessResult AdbRunQueue::runNow(const AdbServerKey& server,
                                  const std::shared_ptr<ProcessRunner>& runner, AdbJobKind kind,
                                  const std::string& device, ChildOutput output,
                                  std::chrono::milliseconds deadline,
                                  std::chrono::milliseconds startServerDeadline,
                                  const Deadline& within) {
    Job job;
    job.kind = kind;
    job.device = device;
    job.program = server.program;
    job.lead = leadOf(server);
    job.runner = runner;
    job.endBy = within;
    job.startServerDeadline = startServerDeadline;
    const std::string command = "adb " + argumentsOf(kind, device).front();
    ProcessResult result;
    result.withdrawn = true;  // until it runs
    {
        MutexLock lock(s_mutex);
        job.server = &m_state->server(server);
        if (job.server->refuses(kind)) {
            result.error = command + ": refused, the tool is closing";
            return result;
        }
    }
    if (!takeAtOnceRun(within)) {
        result.error = command + ": not started in time";
        return result;
    }
    // The turn is given back on every way out, a throwing run included.
    const struct EndTurn {
        AdbRunQueue& queue;
        ~EndTurn() { queue.endAtOnceRun(); }
    } endTurn{*this};
    if (needsServer(kind)) {
        startServerOnce(job);
    }
    if (within.passed()) {
        result.error = command + ": not started in time";
        return result;
    }
    return runner->run(job.program, withServer(job.lead, argumentsOf(kind, device)), output,
                       cut(deadline, job.endBy));
}

// Waits, within `within`, until fewer than kMaxAdbAtOnceRuns run outside the lanes, and takes a
// turn; false when the bound passed first.
bool AdbRunQueue::takeAtOnceRun(const Deadline& within) {
    State& state = *m_state;
    MutexLock lock(s_mutex);
    while (state.atOnceRuns >= kMaxAdbAtOnceRuns) {
        if (within.passed()) {
            return false;
        }
        within.wait(state.atOnceEnded, lock);
    }
    ++state.atOnceRuns;
    return true;
}

void AdbRunQueue::endAtOnceRun() {
    MutexLock lock(s_mutex);
    --m_state->atOnceRuns;
    m_state->atOnceEnded.notify_all();
}

// Withdraws every queued job of `server` (or every queued connect) that has not started.
void AdbRunQueue::withdrawWaiting(Server& server, bool connectsOnly) {
    for (const auto& jobs : m_state->jobs) {
        for (const JobHandle& job : jobs) {
            if (job->server != &server || job->started || job->withdrawn ||
                (connectsOnly && job->kind != AdbJobKind::Connect)) {
                continue;
            }
            job->withdrawn = true;
            job->done = true;
            job->finished.notify_all();
            if (job->kind == AdbJobKind::Disconnect) {
                const auto waiting = server.waitingDisconnects.find(job->device);
                if (waiting != server.waitingDisconnects.end() && waiting->second == job) {
                    server.waitingDisconnects.erase(waiting);
                }
            }
        }
    }
}

void AdbRunQueue::refuseConnects(const AdbServerKey& key) {
    MutexLock lock(s_mutex);
    Server& server = m_state->server(key);
    if (server.refusing == Server::Refusing::Nothing) {
        server.refusing = Server::Refusing::Connects;
    }
    withdrawWaiting(server, true);
}

void AdbRunQueue::refuseAll(const AdbServerKey& key) {
    MutexLock lock(s_mutex);
    Server& server = m_state->server(key);
    server.refusing = Server::Refusing::Everything;
    withdrawWaiting(server, false);
}

void AdbRunQueue::acceptAgain(const AdbServerKey& key) {
    MutexLock lock(s_mutex);
    Server& server = m_state->server(key);
    server.refusing = Server::Refusing::Nothing;
    if (server.start == Server::Start::Started) {
        server.start = Server::Start::NotStarted;
    } else if (server.start == Server::Start::Starting) {
        server.stale = true;
    }
}

}  // namespace kavori
