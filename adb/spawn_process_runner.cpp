#include "adb/spawn_process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "adb/child_set.h"
#include "adb/spawn_helper.h"
#include "base/mutex.h"

extern char** environ;

namespace kavori {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Without a process descriptor to wait on, the run looks for the child's end this often.
constexpr milliseconds kExitPollStep{2};

int millisecondsUntil(Steady::time_point until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Steady::now());
    return static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
}

// A descriptor that becomes readable when the child ends; -1 where the system has none.
int processDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Where a program named without a slash is found on PATH, as posix_spawnp would find it: the first
// entry holding an executable of that name. Found once per name and PATH and kept, so that each
// start does not first try every earlier PATH entry in the child; a start that finds no file
// there forgets it and looks again.
class ProgramPlaces {
  public:
    std::string find(const std::string& program) {
        if (program.empty() || program.find('/') != std::string::npos) {
            return program;
        }
        const char* path = std::getenv("PATH");
        const std::string searched = path ? path : "/bin:/usr/bin";
        MutexLock lock(m_mutex);
        auto known = m_found.find(program);
        if (known != m_found.end() && known->second.first == searched) {
            return known->second.second;
        }
        for (std::size_t start = 0; start <= searched.size();) {
            std::size_t end = searched.find(':', start);
            if (end == std::string::npos) {
                end = searched.size();
            }
            const std::string folder = end == start ? "." : searched.substr(start, end - start);
            const std::string candidate = folder + "/" + program;
            struct stat found;
            if (::stat(candidate.c_str(), &found) == 0 && S_ISREG(found.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                m_found[program] = {searched, candidate};
                return candidate;
            }
            start = end + 1;
        }
        return program;  // not found: posix_spawnp gives the error
    }

    void forget(const std::string& program) {
        MutexLock lock(m_mutex);
        m_found.erase(program);
    }

  private:
    Mutex m_mutex;
    std::map<std::string, std::pair<std::string, std::string>> m_found GUARDED_BY(m_mutex);
};

ProgramPlaces& programPlaces() {
    static ProgramPlaces* places = new ProgramPlaces;  // used by threads until the process ends
    return *places;
}

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

  private:
    int m_fd;
};

// Reads what the pipe holds now; false once it is closed or broken.
bool drain(int fd, std::string* into) {
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            if (into) {
                into->append(buffer, static_cast<std::size_t>(got));
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && errno == EAGAIN;
    }
}

// Whether the child has ended; reaps it when it has, after `beforeReap`. Until it is reaped, an
// ended child is a zombie that keeps its process id: whatever `beforeReap` forgets can never be
// a freed id that another process takes, so nothing that kills by id reaches a stranger.
bool reaped(pid_t pid, const std::function<void()>& beforeReap) {
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        return errno == ECHILD;
    }
    if (info.si_pid != pid) {
        return false;  // still running
    }
    beforeReap();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Whether `fd` is readable now (a process descriptor: its process has ended).
bool readableNow(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&wait, 1, 0) > 0;
}

// Waits for the child's end until `until`, reading its output when `output` is open; `endFds`,
// those not negative, become readable at the end. True once `ended()` said so.
bool waitForEnd(const std::function<bool()>& ended, std::initializer_list<int> endFds, int output,
                std::string* into, Steady::time_point until) {
    bool outputOpen = output >= 0;
    for (;;) {
        if (ended()) {
            if (outputOpen) {
                drain(output, into);  // what it wrote before it ended; a daemon's later bytes not
            }
            return true;
        }
        const int left = millisecondsUntil(until);
        if (left <= 0) {
            return false;
        }
        pollfd waits[3];
        nfds_t count = 0;
        if (outputOpen) {
            waits[count++] = {output, POLLIN, 0};
        }
        bool blindWait = true;  // no descriptor for the end: look again soon
        for (const int fd : endFds) {
            if (fd >= 0) {
                waits[count++] = {fd, POLLIN, 0};
                blindWait = false;
            }
        }
        const int step = blindWait ? std::min(left, static_cast<int>(kExitPollStep.count())) : left;
        if (count == 0) {
            ::usleep(static_cast<useconds_t>(step) * 1000);
            continue;
        }
        if (::poll(waits, count, step) > 0 && outputOpen && waits[0].revents != 0) {
            outputOpen = drain(output, into);
        }
    }
}

class SpawnProcessRunner final : public ChildRunner {
  private:
    void runChild(const std::string& program, const std::vector<std::string>& arguments,
                  ChildOutput output, milliseconds deadline, ProcessResult& result) override {
        const auto until = Steady::now() + deadline;
        const std::string file = programPlaces().find(program);
        std::vector<std::string> texts{program};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);

        Descriptor readEnd;
        Descriptor writeEnd;
        if (output != ChildOutput::Discard) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                result.error = std::string("cannot make a pipe: ") + std::strerror(errno);
                return;
            }
            readEnd.reset(ends[0]);
            writeEnd.reset(ends[1]);
            ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
        }
        if (!children().beginStart()) {
            result.error = "the tool is ending its children";
            return;
        }
        if (SpawnHelper* helper = SpawnHelper::shared()) {
            const SpawnHelper::Started started = helper->start(file, texts, writeEnd.get());
            if (!started.helperGone) {
                writeEnd.reset();
                children().endStart(started.error == 0 ? started.pid : 0);
                if (started.error != 0) {
                    failedStart(program, started.error, result);
                    return;
                }
                // The child stays unreaped (its id its own) until endSocket is closed, so a
                // process descriptor opened now is the child's. It says the end as it happens;
                // the helper's word follows once the helper has its turn, which may be behind
                // other starts.
                Descriptor endSocket(started.endSocket);
                Descriptor exitFd(processDescriptor(started.pid));
                const auto ended = [&endSocket, &exitFd] {
                    return readableNow(exitFd.get()) || SpawnHelper::ended(endSocket.get());
                };
                waitAndReap(program, arguments, deadline, started.pid, ended,
                            {exitFd.get(), endSocket.get()}, readEnd.get(), output, until, result);
                return;
            }
        }
        pid_t pid = 0;
        const int error = spawn(file, argv, writeEnd.get(), pid);
        children().endStart(error == 0 ? pid : 0);
        writeEnd.reset();
        if (error != 0) {
            failedStart(program, error, result);
            return;
        }
        Descriptor exitFd(processDescriptor(pid));
        // Forgotten before it is reaped: the way out never kills a freed id.
        const auto ended = [this, pid] {
            return reaped(pid, [this, pid] { children().forget(pid); });
        };
        waitAndReap(program, arguments, deadline, pid, ended, {exitFd.get()}, readEnd.get(), output,
                    until, result);
    }

    static void failedStart(const std::string& program, int error, ProcessResult& result) {
        if (error == ENOENT || error == EACCES) {
            programPlaces().forget(program);  // moved or removed: looked for again next time
        }
        result.error = "cannot start " + program + ": " + std::strerror(error);
    }

    // Waits for a started child's end within its deadline, reading its output, and kills it
    // there; forgets it in children() once it is reaped (or, through the helper, may be).
    void waitAndReap(const std::string& program, const std::vector<std::string>& arguments,
                     milliseconds deadline, pid_t pid, const std::function<bool()>& ended,
                     std::initializer_list<int> endFds, int readEnd, ChildOutput output,
                     Steady::time_point until, ProcessResult& result) {
        result.started = true;
        std::string* into = output == ChildOutput::Discard ? nullptr : &result.output;
        if (!waitForEnd(ended, endFds, readEnd, into, until)) {
            killProcess(pid);
            waitForEnd(ended, endFds, readEnd, into, Steady::now() + kReapAfterKill);
            result.timedOut = true;
            sayKilledLate(program, arguments, deadline);
        }
        children().forget(pid);  // a child that would not even die within kReapAfterKill
    }

    // Starts `file` with `argv` (its argv[0] the name as asked) and the tool's environment, as
    // spawnQuietly does; SIGPIPE, which the tool ignores, gets its default back.
    static int spawn(const std::string& file, std::vector<char*>& argv, int output, pid_t& pid) {
        return spawnQuietly(file.c_str(), argv.data(), environ, output, {SIGPIPE}, pid);
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> makeSpawnProcessRunner() {
    return std::make_shared<SpawnProcessRunner>();
}

}  // namespace kavori
