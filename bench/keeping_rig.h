#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The processes around the keeping benchmark: kavori-sim and private adb servers. POSIX only.
// Every process started here ends with the benchmark, however it ends: kavori-sim through
// PR_SET_PDEATHSIG, an adb server (a daemon outside this process's tree) through a watcher
// process that runs "adb kill-server" for its port once this process has gone.
namespace kavori::bench {

// One finished run of a program.
struct ProgramRun {
    bool finished = false;  // false: still running at its deadline, and killed
    int exitCode = -1;      // -1 when a signal ended it
    std::string output;     // standard output and error, interleaved
};

// Runs `argv` (argv[0] a path, or a name looked up in PATH) with no input, to its end or until
// `deadline` passes (then it is killed and reaped). Reads until the program has ended, not until
// its output closes, so a daemon it leaves behind does not hold the call. Any thread. Throws
// std::runtime_error when the program cannot be started.
ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

// The absolute path of `name` found in PATH, or empty.
std::string findInPath(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago. Throws std::runtime_error when none is.
int freeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool acceptsConnections(int port);

// `text` in single quotes for /bin/sh.
std::string shellQuote(const std::string& text);

// Starts a process outside this process's tree (double fork, a session of its own) that blocks
// on a pipe's read end. When every write end has gone without a byte (this process ended,
// however), it runs `script`. Returns the write end (close-on-exec). Throws std::runtime_error.
int startWatcher(const std::string& script);

// Starts `argv` (argv[0] a path) with no input, its standard output on `output` (or /dev/null
// when negative) and its error output on /dev/null. Throws std::runtime_error when it cannot.
pid_t spawnChild(std::vector<std::string> argv, int output = -1);
// Starts `argv` (argv[0] a path) with `environment` ("NAME=VALUE" texts), in `folder`, its
// standard input, output and error on `input`, `output` and `error` (/dev/null where negative).
// It is killed when the thread that started it ends (PR_SET_PDEATHSIG): start it from the main
// thread. Throws std::runtime_error when it cannot be started.
pid_t spawnInFolder(std::vector<std::string> argv, std::vector<std::string> environment,
                    const std::string& folder, int input, int output, int error);
// Waits for the child `pid` to end and returns its wait status.
int reapChild(pid_t pid);

// A folder of its own under TMPDIR (or /tmp). Throws std::runtime_error when it cannot be made.
std::string makeFolder(const std::string& prefix);

// Replaces `path` with `content` through a temporary file and a rename. Throws on failure.
void writeAtomically(const std::string& path, const std::string& content);

// kavori-sim as a child process: the service on a free port, `phones` phones, `scenario` in a
// file of `folder`, its output in `folder`/sim-output.txt. Start and stop from the main thread:
// the child is killed by the kernel when the thread that started it ends.
class SimChild {
  public:
    // Starts it and blocks until it has written its state file (20 s at most). Throws
    // std::runtime_error, with its output, when it ends first or does not serve in time.
    SimChild(const std::string& program, const std::string& folder, const nlohmann::json& scenario,
             int phones, const std::vector<std::string>& extraArguments = {});
    // SIGTERM, up to 5 s, then SIGKILL; reaps it.
    ~SimChild();
    SimChild(const SimChild&) = delete;
    SimChild& operator=(const SimChild&) = delete;

    std::string baseUrl() const;
    // "127.0.0.1:PORT" of each phone, by phone index.
    std::vector<std::string> phoneEndpoints() const;
    // Replaces the scenario file and blocks until the simulator has taken it in (it re-reads the
    // file before answering its status request). Throws std::runtime_error when it refuses it.
    void setScenario(const nlohmann::json& scenario);

  private:
    std::string m_folder;
    pid_t m_pid = -1;
    nlohmann::json m_state;
};

// A private adb server on a free loopback port (never 5037), and the "ADB/adb" wrapper that points
// the tool's adb runs at it. Start from any thread; the watcher ends the server when this process
// ends in any way.
class PrivateAdb {
  public:
    // Starts the server with `systemAdb` and blocks until it answers. Throws std::runtime_error
    // when none could be started (after a few ports).
    PrivateAdb(const std::string& systemAdb, const std::string& folder);
    // Disables the wrapper (so no adb run of the tool can start a server again), then kills the
    // server and waits (10 s at most) until the port is closed.
    ~PrivateAdb();
    PrivateAdb(const PrivateAdb&) = delete;
    PrivateAdb& operator=(const PrivateAdb&) = delete;

    int port() const { return m_port; }
    // The wrapper's absolute path, for AdbServerSettings::program.
    std::string wrapper() const { return m_folder + "/ADB/adb"; }
    // "adb -P PORT ARGUMENTS..." to its end (bounded by `deadline`).
    ProgramRun run(const std::vector<std::string>& arguments,
                   std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // "adb kill-server", then blocks until the port no longer accepts (10 s at most). Throws
    // std::runtime_error when it still does.
    void killServer() const;
    // "adb start-server"; returns once the server answers. Throws std::runtime_error when it
    // does not.
    void startServer() const;

  private:
    std::string m_systemAdb;
    std::string m_folder;
    int m_port = 0;
    int m_watcherPipe = -1;  // write end, kept open: this process ending wakes the watcher
};

}  // namespace kavori::bench
