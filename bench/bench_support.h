#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket.h"

namespace kavori::bench {

// Byte counts of the exchanges. A split message is sent as adb sends one: its 24-byte header in
// one write, then the payload in another.
constexpr std::size_t kMessageSize = 64;
constexpr std::size_t kHeaderSize = 24;

// What a server does with each connection it accepts.
enum class ServerKind {
    Sink,   // reads everything; after every `ackEvery` bytes it writes one byte back
    Echo,   // reads kMessageSize bytes and writes them back in one write, again and again
    Split,  // reads kHeaderSize + kMessageSize bytes and writes them back as header, then payload
};

// A loopback server with one thread per connection (the stand-in for a phone).
class BenchServer {
  public:
    BenchServer(ServerKind kind, std::uint64_t ackEvery = 0);
    int port() const { return m_port; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }

  private:
    void acceptLoop();
    ServerKind m_kind;
    std::uint64_t m_ackEvery;
    Socket m_listener;
    int m_port = 0;
};

// A child process that is killed when this process dies, with its standard output kept.
class ChildProcess {
  public:
    // Starts `argv[0]` with `argv`; stdout is read line by line on a thread that keeps the pipe
    // drained. Throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv, bool captureOutput = true);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Waits until `count` lines beginning with `prefix` have been read; gives them.
    std::vector<std::string> waitForLines(const std::string& prefix, std::size_t count,
                                          std::chrono::seconds timeout);

  private:
    struct Output {
        std::mutex mutex;
        std::condition_variable added;
        std::vector<std::string> lines;  // guarded by mutex
        bool ended = false;              // guarded by mutex
    };
    pid_t m_pid = -1;
    std::shared_ptr<Output> m_output;
};

// A client connection with Nagle off, as adb's own.
Socket connectClient(int port);
void readExactly(const Socket& socket, char* buffer, std::size_t size);

// Resident memory of a process in KiB (0 when it cannot be read), and of every process whose
// parent is in `parents` (the parents included).
long residentKiB(pid_t pid);
long residentKiBOfFamily(const std::vector<pid_t>& parents);

// Whether something listens on 127.0.0.1:port (a bind without reuse fails there).
bool listening(int port);

}  // namespace kavori::bench
