/*
 * Starts, watches and ends the helper processes of the benchmark, and gives them ports, folders
 * and files. SimChild writes a scenario, forks the simulator and waits for its state file, which
 * then answers the questions about addresses. PrivateAdb picks a port, arms a watcher on it,
 * starts the server through runProgram and only then writes the wrapper script. Waiting is done by
 * polling against a steady-clock deadline. What a forked child needs is prepared before the fork,
 * since the child may not allocate.
 */
#include "keeping_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/clock.h"

// POSIX leaves this declaration to the program. Passing it to the spawn calls hands the child this
// process's environment unchanged.
extern char** environ;

namespace kavori::bench {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Also the longest runProgram sleeps before it looks again whether the program has ended, so a run
// whose output pipe is held open by a daemon can be noticed up to 50 ms late.
constexpr milliseconds kPollStep{50};
// The constructor of SimChild spells this limit out as "20 s" in its error text, so the two change
// together.
constexpr auto kSimStartLimit = std::chrono::seconds(20);
constexpr auto kSimStopGrace = std::chrono::seconds(5);
constexpr auto kPortCloseLimit = std::chrono::seconds(10);

// Takes the error number as an argument because clean-up calls such as close() can overwrite errno
// before the exception is built.
std::runtime_error systemError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

void pause(milliseconds duration) {
    static SystemClock clock;
    clock.sleepFor(duration);
}

// A file that cannot be opened gives an empty text, not an exception, so it can be used while
// building an error message.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the null-terminated array that the exec and spawn calls expect. The pointers borrow from
// `texts`, which must outlive the array and stay unchanged while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) {
        list.push_back(text.data());
    }
    list.push_back(nullptr);
    return list;
}

}  // namespace

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty text
// becomes '', which is still one argument.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The pipe serves as a life line: the kernel closes this process's write end however the process
// ends, even by SIGKILL, and the watcher's read then returns 0. Closing the returned descriptor by
// hand therefore also runs the script.
int startWatcher(const std::string& script) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw systemError("pipe2", errno);
    }
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw systemError("fork", error);
    }
    if (child == 0) {
        // Async-signal-safe calls only: this process has threads.
        ::setsid();
        // The middle process leaves at once, so the watcher is orphaned and is not a child that
        // this process would have to reap. With setsid() before it, signals sent to this process's
        // group or terminal do not reach the watcher.
        if (::fork() != 0) {
            ::_exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // Every other descriptor goes, however high (a benchmark with hundreds of relays holds
        // thousands): a copy of any pipe's write end, this one's own included, would keep its
        // watcher waiting after this process has gone.
        ::dup2(fds[0], 3);
        ::close_range(4, ~0U, 0);
        // Blocks here for the life of the benchmark. Only a result of 0, the end of the pipe, runs
        // the script; a byte received or a read error ends the watcher without running it.
        char byte = 0;
        ssize_t got;
        do {
            got = ::read(3, &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            ::execv(argv[0], const_cast<char* const*>(argv));
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    // Reaps the middle process, which exits right after its own fork, so this wait is short and
    // leaves no zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    return fds[1];
}

// The copy that dup2 makes on descriptor 1 has no close-on-exec flag, so `output` may carry that
// flag and still reach the program. The caller owns the returned pid and has to reap it, for
// instance with reapChild.
pid_t spawnChild(std::vector<std::string> argv, int output) {
    std::vector<char*> args = pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, hence the separate variable.
    const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    return pid;
}

// `environment` replaces the inherited one entirely, so a variable not listed there is absent in
// the child. A failure after the fork cannot be thrown to the caller; it shows up as exit code 127
// when the child is reaped.
pid_t spawnInFolder(std::vector<std::string> argv, std::vector<std::string> environment,
                    const std::string& folder, int input, int output, int error) {
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(environment);
    // Read before the fork for the child's check: if the parent died before prctl() took effect,
    // no death signal would come, but getppid() then differs from this value and the child exits
    // by itself. The folder is entered before execve, so a relative argv[0] is resolved inside it.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw systemError("fork", errno);
    }
    if (pid == 0) {
        // Async-signal-safe calls only: this process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent || ::chdir(folder.c_str()) != 0) {
            ::_exit(127);
        }
        const int streams[] = {input, output, error};
        for (int stream = 0; stream < 3; ++stream) {
            const int from = streams[stream] >= 0
                                 ? streams[stream]
                                 : ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
            ::dup2(from, stream);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// A signal handler can interrupt the wait, which is then repeated. The result is the raw wait
// status, to be read with WIFEXITED and its companions.
int reapChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Each turn waits briefly for output, drains the pipe, then asks whether the program has ended.
// Draining while it runs matters: a program that fills the pipe would block in its write and never
// finish.
ProgramRun runProgram(const std::vector<std::string>& argv, milliseconds deadline) {
    std::vector<std::string> texts = argv;
    std::vector<char*> args = pointers(texts);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw systemError("pipe2", errno);
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
        ::close(out[0]);
        throw systemError("cannot start " + argv[0], error);
    }
    ProgramRun run;
    const auto end = Steady::now() + deadline;
    int status = 0;
    for (;;) {
        pollfd readable{out[0], POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(kPollStep.count()));
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
            run.output.append(buffer, static_cast<std::size_t>(got));
        }
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        // An error from waitpid also ends the loop, but leaves `finished` false, since the exit
        // status is then unknown.
        if (result == pid || (result < 0 && errno != EINTR)) {
            run.finished = result == pid;
            break;
        }
        if (Steady::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    // Fetches what was written between the last drain and the program's end. The read end is
    // non-blocking, so a daemon still holding the write end yields EAGAIN here and not an endless
    // wait.
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // An exit with code 3 gives 3. Death by a signal gives -1 with `finished` true, and a missed
    // deadline gives -1 with `finished` false.
    run.exitCode = run.finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Tries the folders in order and takes the first match. An empty entry between two colons means
// the current folder: with /a::/b the candidates are /a/NAME, ./NAME and /b/NAME.
std::string findInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return std::filesystem::absolute(candidate).string();
        }
    }
    return {};
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released before returning, so another process can take it first; callers must be ready to try
// again.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw systemError("socket", errno);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw systemError("bind to a free loopback port", error);
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// The connection is closed at once without sending anything. A false result also covers the case
// where no socket could be made.
bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// mkdtemp replaces the X characters inside `pattern` itself, so the same string is the finished
// path afterwards. The folder is not removed here.
std::string makeFolder(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw systemError("mkdtemp " + pattern, errno);
    }
    return pattern;
}

// The temporary file lies beside the target, hence on the same file system, where rename replaces
// the target in one step: a reader sees the old content or the new, never a part. The new file
// does not inherit the old one's mode, so an executable needs chmod after each call.
void writeAtomically(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".writing";
    {
        // The inner block closes the stream before the rename. The explicit flush brings a write
        // error, such as a full disk, to light while the old file is still in place.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        throw systemError("rename " + temporary, errno);
    }
}

SimChild::SimChild(const std::string& program, const std::string& folder,
                   const nlohmann::json& scenario, int phones,
                   const std::vector<std::string>& extraArguments)
    : m_folder(folder) {
    const std::string statePath = m_folder + "/sim-state.json";
    const std::string outputPath = m_folder + "/sim-output.txt";
    writeAtomically(m_folder + "/scenario.json", scenario.dump(2));
    std::vector<std::string> texts = {program,
                                      "--port",
                                      "0",
                                      "--phones",
                                      std::to_string(phones),
                                      "--scenario",
                                      m_folder + "/scenario.json",
                                      "--state-file",
                                      statePath};
    texts.insert(texts.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv = pointers(texts);
    // Standard output and error share this one file, whose text is quoted in the exception when
    // the start fails.
    const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) {
        throw systemError("open " + outputPath, errno);
    }
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) {
        const int error = errno;
        ::close(output);
        throw systemError("fork", error);
    }
    if (m_pid == 0) {
        // Async-signal-safe calls only: this process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(output, 1);
        ::dup2(output, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output);
    // The state file's appearance is the sign of readiness. Checking the child in the same loop
    // reports an early exit within about one poll step instead of after the whole limit.
    const auto end = Steady::now() + kSimStartLimit;
    while (::access(statePath.c_str(), R_OK) != 0) {
        int status = 0;
        const bool ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
        if (ended || Steady::now() >= end) {
            if (ended) {
                m_pid = -1;
            }
            const std::string reason = ended ? "ended at start" : "did not serve within 20 s";
            throw std::runtime_error("kavori-sim " + reason + ": " + fileText(outputPath));
        }
        pause(kPollStep);
    }
    m_state = nlohmann::json::parse(fileText(statePath));
}

// The guard matters because kill() with -1 would signal every process this user may signal. In the
// loop, waitpid gives 0 only while the child still runs.
SimChild::~SimChild() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    const auto end = Steady::now() + kSimStopGrace;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Steady::now() >= end) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        pause(kPollStep);
    }
}

// Answers from the state read once at start, as phoneEndpoints does; a missing key throws a JSON
// exception.
std::string SimChild::baseUrl() const {
    return m_state.at("base_url").get<std::string>();
}

std::vector<std::string> SimChild::phoneEndpoints() const {
    std::vector<std::string> endpoints;
    for (const auto& phone : m_state.at("phones")) {
        endpoints.push_back(phone.at("endpoint").get<std::string>());
    }
    return endpoints;
}

void SimChild::setScenario(const nlohmann::json& scenario) {
    writeAtomically(m_folder + "/scenario.json", scenario.dump(2));
    httplib::Client client("127.0.0.1", m_state.at("http_port").get<int>());
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(30));
    const auto reply = client.Get("/_kavori-sim/status");
    if (!reply) {
        throw std::runtime_error("kavori-sim's status: " + httplib::to_string(reply.error()));
    }
    const nlohmann::json now = nlohmann::json::parse(reply->body);
    // JSON objects compare by content, so key order and spacing do not matter, but the status must
    // echo the scenario value for value.
    if (now.at("scenario") != scenario) {
        throw std::runtime_error("kavori-sim did not take the scenario in: " + now.dump());
    }
}

// Up to five ports are tried, because one found free can be taken before the server binds it. A
// failed attempt closes its watcher's pipe, which makes that watcher run kill-server for that
// port, and the next attempt gets a new port and watcher.
PrivateAdb::PrivateAdb(const std::string& systemAdb, const std::string& folder)
    : m_systemAdb(systemAdb), m_folder(folder) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = freeLoopbackPort();
        // Armed before the server exists, so that no moment leaves a server behind.
        const int watcher =
            startWatcher(shellQuote(m_systemAdb) + " -P " + std::to_string(port) + " kill-server");
        m_port = port;
        try {
            startServer();
        } catch (const std::exception&) {
            ::close(watcher);  // the watcher kills whatever half-started there
            continue;
        }
        m_watcherPipe = watcher;
        std::filesystem::create_directories(m_folder + "/ADB");
        // ADB_EMU=0: the server does not take loopback listeners on ports 5555 to 5585
        // (relays, phones) for emulators.
        writeAtomically(wrapper(), "#!/bin/sh\nANDROID_ADB_SERVER_PORT=" + std::to_string(port) +
                                       "\nADB_EMU=0\nexport ANDROID_ADB_SERVER_PORT ADB_EMU\n"
                                       "exec " +
                                       shellQuote(m_systemAdb) + " \"$@\"\n");
        ::chmod(wrapper().c_str(), 0755);
        return;
    }
    throw std::runtime_error("could not start an adb server on a free port");
}

// The watcher stays armed: when this process ends, it kills once more what an adb client of
// the tool already on its way may have started since.
PrivateAdb::~PrivateAdb() {
    try {
        // The wrapper is disabled before the kill; in the other order, an adb run through it in
        // between could start the server again. Exceptions are swallowed below because one leaving
        // a destructor would end the process.
        writeAtomically(wrapper(), "#!/bin/sh\nexit 1\n");
        ::chmod(wrapper().c_str(), 0755);
        killServer();
    } catch (...) {
    }
}

ProgramRun PrivateAdb::run(const std::vector<std::string>& arguments, milliseconds deadline) const {
    // Goes through env because runProgram passes this process's environment on as it is. The
    // variable has to be set here too, since start-server is run this way and the server inherits
    // it.
    std::vector<std::string> argv{"/usr/bin/env", "ADB_EMU=0", m_systemAdb, "-P",
                                  std::to_string(m_port)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv, deadline);
}

void PrivateAdb::killServer() const {
    // The result is ignored, as the port decides: with no server running, the first connection
    // check fails and the call returns at once.
    run({"kill-server"});
    const auto end = Steady::now() + kPortCloseLimit;
    while (acceptsConnections(m_port)) {
        if (Steady::now() >= end) {
            throw std::runtime_error("the adb server on port " + std::to_string(m_port) +
                                     " still answers after kill-server");
        }
        pause(kPollStep);
    }
}

void PrivateAdb::startServer() const {
    // The exit code alone is not enough; the port must accept as well. The server outlives the
    // command and may keep its output pipe open, which runProgram tolerates.
    const ProgramRun started = run({"start-server"});
    if (!started.finished || started.exitCode != 0 || !acceptsConnections(m_port)) {
        throw std::runtime_error("adb start-server on port " + std::to_string(m_port) +
                                 " failed: " + started.output);
    }
}

}  // namespace kavori::bench
