#include "adb/adb_run_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/diagnostics.h"
#include "base/threads.h"

namespace kavori {

struct AdbRunQueue::Job {
    std::shared_ptr<ProcessRunner> runner;
    std::vector<std::string> arguments;
    ChildOutput output = ChildOutput::Discard;
    std::chrono::milliseconds deadline{0};
    std::chrono::milliseconds startServerDeadline{0};
    std::optional<std::chrono::steady_clock::time_point> endBy;
    // guarded by the queue's mutex:
    bool started = false;
    bool withdrawn = false;
    bool done = false;
    ProcessResult result;
    std::shared_ptr<std::condition_variable> finished = std::make_shared<std::condition_variable>();
    std::shared_ptr<std::mutex> mutex;  // the queue's mutex
};

struct AdbRunQueue::State {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::condition_variable serverChanged;
    std::deque<JobHandle> jobs;                           // guarded by *mutex
    std::map<std::string, JobHandle> waitingDisconnects;  // guarded by *mutex: device -> job
    int workers = 0;                                      // guarded by *mutex
    enum class Refusing { Nothing, Connects, Everything } refusing = Refusing::Nothing;  // ditto
    enum class Server { NotStarted, Starting, Started } server = Server::NotStarted;     // ditto
    // guarded by *mutex: the server was ended while a start was under way; the next command
    // starts it again.
    bool serverStale = false;

    bool refuses(const std::vector<std::string>& arguments) const;
};

namespace {

bool isDisconnect(const std::vector<std::string>& arguments) {
    return arguments.size() == 2 && arguments[0] == "disconnect";
}

bool isConnect(const std::vector<std::string>& arguments) {
    return !arguments.empty() && arguments[0] == "connect";
}

}  // namespace

bool AdbRunQueue::State::refuses(const std::vector<std::string>& arguments) const {
    return refusing == Refusing::Everything ||
           (refusing == Refusing::Connects && isConnect(arguments));
}

AdbRunQueue::AdbRunQueue(std::string program)
    : m_program(std::move(program)), m_state(std::make_shared<State>()) {}

std::shared_ptr<AdbRunQueue> AdbRunQueue::of(const std::string& program) {
    static auto* mutex = new std::mutex;  // never destroyed: detached callers
    static auto* queues = new std::map<std::string, std::shared_ptr<AdbRunQueue>>;
    std::lock_guard<std::mutex> lock(*mutex);
    auto& queue = (*queues)[program];
    if (!queue) {
        queue.reset(new AdbRunQueue(program));
    }
    return queue;
}

AdbRunQueue::JobHandle AdbRunQueue::submit(const std::shared_ptr<ProcessRunner>& runner,
                                           std::vector<std::string> arguments, ChildOutput output,
                                           std::chrono::milliseconds deadline,
                                           std::chrono::milliseconds startServerDeadline,
                                           std::optional<std::chrono::milliseconds> within) {
    auto job = std::make_shared<Job>();
    if (within) {
        job->endBy = std::chrono::steady_clock::now() + *within;
    }
    job->runner = runner;
    job->output = output;
    job->deadline = deadline;
    job->startServerDeadline = startServerDeadline;
    job->mutex = m_state->mutex;
    bool needWorker = false;
    {
        std::lock_guard<std::mutex> lock(*m_state->mutex);
        if (m_state->refuses(arguments)) {
            job->arguments = std::move(arguments);
            job->withdrawn = true;
            job->done = true;
            return job;
        }
        if (isDisconnect(arguments)) {
            auto [waiting, added] = m_state->waitingDisconnects.emplace(arguments[1], job);
            if (!added) {
                return waiting->second;
            }
        }
        job->arguments = std::move(arguments);
        m_state->jobs.push_back(job);
        needWorker = m_state->workers < kMaxAdbRuns;
        if (needWorker) {
            ++m_state->workers;
        }
    }
    if (needWorker && !startWorker()) {
        writeDiagnostic("adb " + job->arguments.front() +
                        ": no thread could be started for it now; it waits in the queue");
    }
    return job;
}

bool AdbRunQueue::startWorker() {
    auto self = of(m_program);
    if (startDetached("adb-run", [self] { work(self); })) {
        return true;
    }
    std::lock_guard<std::mutex> lock(*m_state->mutex);
    --m_state->workers;
    return false;
}

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds leftUntil(Clock::time_point until) {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

std::chrono::milliseconds cut(std::chrono::milliseconds deadline,
                              const std::optional<Clock::time_point>& endBy) {
    return endBy ? std::min(deadline, leftUntil(*endBy)) : deadline;
}

}  // namespace

// Takes the next job that is still wanted; false when the queue is empty (the worker then ends).
bool AdbRunQueue::takeNext(JobHandle& job) {
    State& state = *m_state;
    std::lock_guard<std::mutex> lock(*state.mutex);
    while (!state.jobs.empty()) {
        job = state.jobs.front();
        state.jobs.pop_front();
        if (isDisconnect(job->arguments)) {
            auto waiting = state.waitingDisconnects.find(job->arguments[1]);
            if (waiting != state.waitingDisconnects.end() && waiting->second == job) {
                state.waitingDisconnects.erase(waiting);
            }
        }
        if (!job->withdrawn) {
            return true;
        }
    }
    job.reset();
    --state.workers;
    return false;
}

void AdbRunQueue::work(std::shared_ptr<AdbRunQueue> queue) {
    State& state = *queue->m_state;
    JobHandle job;
    while (queue->takeNext(job)) {
        queue->startServerOnce(*job);
        {
            std::lock_guard<std::mutex> lock(*state.mutex);
            if (job->withdrawn || (job->endBy && Clock::now() >= *job->endBy)) {
                job->withdrawn = true;
                job->done = true;
                job->finished->notify_all();
                continue;
            }
            job->started = true;
            job->finished->notify_all();
        }
        ProcessResult result = job->runner->run(queue->m_program, job->arguments, job->output,
                                                cut(job->deadline, job->endBy));
        std::lock_guard<std::mutex> lock(*state.mutex);
        job->result = std::move(result);
        job->done = true;
        job->finished->notify_all();
    }
}

// The first job runs "adb start-server" alone; the others wait for it (no lock held meanwhile),
// each no longer than its own bound. When the server was found gone (acceptAgain), the next job
// starts it again the same way.
void AdbRunQueue::startServerOnce(const Job& job) {
    State& state = *m_state;
    {
        std::unique_lock<std::mutex> lock(*state.mutex);
        const auto settled = [&] { return state.server != State::Server::Starting; };
        for (;;) {
            if (state.server == State::Server::Started) {
                return;
            }
            if (state.server == State::Server::NotStarted) {
                state.server = State::Server::Starting;
                break;
            }
            if (job.endBy) {
                if (!state.serverChanged.wait_until(lock, *job.endBy, settled)) {
                    return;  // out of time: the caller sees its bound has passed
                }
            } else {
                state.serverChanged.wait(lock, settled);
            }
        }
    }
    job.runner->run(m_program, {"start-server"}, ChildOutput::Discard,
                    cut(job.startServerDeadline, job.endBy));
    std::lock_guard<std::mutex> lock(*state.mutex);
    // Started also after a failure: each command then tries alone.
    state.server = state.serverStale ? State::Server::NotStarted : State::Server::Started;
    state.serverStale = false;
    state.serverChanged.notify_all();
}

ProcessResult AdbRunQueue::runNow(const std::shared_ptr<ProcessRunner>& runner,
                                  std::vector<std::string> arguments, ChildOutput output,
                                  std::chrono::milliseconds deadline,
                                  std::chrono::milliseconds startServerDeadline,
                                  std::chrono::milliseconds within) {
    Job job;
    job.endBy = Clock::now() + within;
    job.startServerDeadline = startServerDeadline;
    ProcessResult result;
    {
        std::lock_guard<std::mutex> lock(*m_state->mutex);
        if (m_state->refuses(arguments)) {
            result.error = "adb " + arguments.front() + ": refused, the tool is closing";
            return result;
        }
    }
    job.runner = runner;
    startServerOnce(job);
    if (Clock::now() >= *job.endBy) {
        result.error = "adb " + arguments.front() + ": not started in time";
        return result;
    }
    return runner->run(m_program, arguments, output, cut(deadline, job.endBy));
}

ProcessResult AdbRunQueue::wait(const JobHandle& job) {
    std::unique_lock<std::mutex> lock(*job->mutex);
    if (job->endBy &&
        !job->finished->wait_until(lock, *job->endBy, [&] { return job->started || job->done; })) {
        job->withdrawn = true;  // still waiting for a worker or the server: it will not run
    }
    if (job->withdrawn && !job->started) {
        ProcessResult result;
        result.error = "adb " + job->arguments.front() + ": not started in time";
        return result;
    }
    job->finished->wait(lock, [&] { return job->done; });
    return job->result;
}

// Withdraws every queued job (or every queued connect) that has not started.
void AdbRunQueue::withdrawWaiting(bool connectsOnly) {
    for (const JobHandle& job : m_state->jobs) {
        if (job->started || job->withdrawn || (connectsOnly && !isConnect(job->arguments))) {
            continue;
        }
        job->withdrawn = true;
        job->done = true;
        job->finished->notify_all();
        if (isDisconnect(job->arguments)) {
            const auto waiting = m_state->waitingDisconnects.find(job->arguments[1]);
            if (waiting != m_state->waitingDisconnects.end() && waiting->second == job) {
                m_state->waitingDisconnects.erase(waiting);
            }
        }
    }
}

void AdbRunQueue::refuseConnects() {
    std::lock_guard<std::mutex> lock(*m_state->mutex);
    if (m_state->refusing == State::Refusing::Nothing) {
        m_state->refusing = State::Refusing::Connects;
    }
    withdrawWaiting(true);
}

void AdbRunQueue::refuseAll() {
    std::lock_guard<std::mutex> lock(*m_state->mutex);
    m_state->refusing = State::Refusing::Everything;
    withdrawWaiting(false);
}

void AdbRunQueue::acceptAgain() {
    std::lock_guard<std::mutex> lock(*m_state->mutex);
    m_state->refusing = State::Refusing::Nothing;
    if (m_state->server == State::Server::Started) {
        m_state->server = State::Server::NotStarted;
    } else if (m_state->server == State::Server::Starting) {
        m_state->serverStale = true;
    }
}

}  // namespace kavori
