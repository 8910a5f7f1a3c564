#include "bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/threads.h"
#include "net/socket_options.h"

namespace kavori::bench {
namespace {

void serveConnection(ServerKind kind, std::uint64_t ackEvery, Socket connection) {
    try {
        setNoDelay(connection);
        if (kind == ServerKind::Sink) {
            std::vector<char> buffer(1 << 16);
            std::uint64_t sinceAck = 0;
            for (;;) {
                const std::size_t got = receiveSome(connection, buffer.data(), buffer.size());
                if (got == 0) {
                    return;
                }
                sinceAck += got;
                // The remainder carries over between reads: with ackEvery at 1000, a first read of
                // 2500 bytes sends two acknowledgements and leaves 500. An ackEvery of 0 sends
                // none, and the test for it also keeps this loop from running forever.
                while (ackEvery > 0 && sinceAck >= ackEvery) {
                    sinceAck -= ackEvery;
                    sendAll(connection, "k", 1);
                }
            }
        }
        // A Split server expects a header before each message and echoes the two with separate
        // sends; otherwise the header size is 0 and each message goes back in one send.
        const std::size_t header = kind == ServerKind::Split ? kHeaderSize : 0;
        char message[kHeaderSize + kMessageSize];
        for (;;) {
            readExactly(connection, message, header + kMessageSize);
            if (header > 0) {
                sendAll(connection, message, header);
            }
            sendAll(connection, message + header, kMessageSize);
        }
    } catch (const std::exception&) {
        // The client went away.
    }
}

}  // namespace

// Port 0 lets the system choose a free port, which is then read back from the listener. The accept
// thread uses this object and its loop has no exit, so the server must live until the process
// ends.
BenchServer::BenchServer(ServerKind kind, std::uint64_t ackEvery)
    : m_kind(kind), m_ackEvery(ackEvery), m_listener(openListener("127.0.0.1", 0, 4096)) {
    m_port = localPort(m_listener);
    startDetached("bench-server", [this] { acceptLoop(); });
}

void BenchServer::acceptLoop() {
    for (;;) {
        Accepted accepted = acceptConnection(m_listener);
        if (!accepted.socket.valid()) {
            continue;
        }
        // std::function needs a copyable callable, so the socket travels in a shared_ptr and is
        // moved out on the connection's thread. The kind and interval are copied, which keeps that
        // thread independent of the server object.
        auto connection = std::make_shared<Socket>(std::move(accepted.socket));
        const ServerKind kind = m_kind;
        const std::uint64_t ackEvery = m_ackEvery;
        startDetached("bench-conn", [kind, ackEvery, connection] {
            serveConnection(kind, ackEvery, std::move(*connection));
        });
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool captureOutput)
    : m_output(std::make_shared<Output>()) {
    int pipeEnds[2] = {-1, -1};
    if (captureOutput && pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork, because in a process with several threads the child should not
    // allocate memory between fork and exec. The pointers refer to argv's own strings, and execvp
    // needs the closing null.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        // Has the kernel kill the child when the thread that forked it ends, so create children
        // from a thread that outlasts them. The parent check that follows covers a parent that
        // died before this call took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        if (captureOutput) {
            // The pipe's own descriptors close on exec, but the copy made by dup2 does not inherit
            // that flag, so the child's standard output stays open.
            dup2(pipeEnds[1], STDOUT_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    if (!captureOutput) {
        // With nothing to capture, marking the output as ended makes waitForLines fail at once
        // when it is asked for lines, instead of using up its timeout.
        m_output->ended = true;
        return;
    }
    // The parent must give up its write end, or the reader would never see end of file after the
    // child exits.
    close(pipeEnds[1]);
    const int readEnd = pipeEnds[0];
    auto output = m_output;
    // The reader holds the output state through its own shared_ptr, so it may finish after the
    // ChildProcess is gone. One read can carry several lines or part of one; the unfinished tail
    // waits in pending, and text without a final newline is not recorded.
    startDetached("bench-child-out", [output, readEnd] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(readEnd, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(output->mutex);
                output->lines.push_back(pending.substr(0, newline));
                pending.erase(0, newline + 1);
                output->added.notify_all();
            }
        }
        close(readEnd);
        std::lock_guard<std::mutex> lock(output->mutex);
        output->ended = true;
        output->added.notify_all();
    });
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        // Reaps the killed child, which would otherwise remain as a zombie.
        waitpid(m_pid, nullptr, 0);
    }
}

std::vector<std::string> ChildProcess::waitForLines(const std::string& prefix, std::size_t count,
                                                    std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(m_output->mutex);
    std::vector<std::string> found;
    // Each wake-up rescans every line from the start, so found is cleared first. Lines are not
    // consumed: a later call with the same prefix sees them again. The end of the output also
    // stops the wait, and too few matches then throw just as a timeout does.
    const bool done = m_output->added.wait_for(lock, timeout, [&] {
        found.clear();
        for (const auto& line : m_output->lines) {
            if (line.rfind(prefix, 0) == 0) {
                found.push_back(line.substr(prefix.size()));
            }
        }
        return found.size() >= count || m_output->ended;
    });
    if (!done || found.size() < count) {
        throw std::runtime_error("the child gave " + std::to_string(found.size()) + " of " +
                                 std::to_string(count) + " \"" + prefix + "\" lines");
    }
    return found;
}

Socket connectClient(int port) {
    Socket socket = connectTcp("127.0.0.1", port);
    setNoDelay(socket);
    return socket;
}

void readExactly(const Socket& socket, char* buffer, std::size_t size) {
    // A stream may deliver a message in pieces, so this keeps reading until the full size has
    // arrived; a size of 0 returns without touching the socket.
    while (size > 0) {
        const std::size_t got = receiveSome(socket, buffer, size);
        if (got == 0) {
            throw std::runtime_error("connection ended early");
        }
        buffer += got;
        size -= got;
    }
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // stol skips the padding and stops at the unit, so "VmRSS:  2048 kB" gives 2048. A
            // process that has gone, or has no such line, counts as 0.
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

long residentKiBOfFamily(const std::vector<pid_t>& parents) {
    const std::set<pid_t> parentSet(parents.begin(), parents.end());
    long total = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    while (const dirent* entry = readdir(proc)) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(statFile, stat);
        // The program name sits in parentheses and may itself hold spaces or brackets, so parsing
        // starts after the last ")". From "42 (a b) S 7" the rest is "S 7": state S, parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // Takes in the listed processes and their direct children, not deeper descendants. One
        // that is both listed and a child of another listed process is still added once.
        if (parentSet.count(pid) || parentSet.count(ppid)) {
            total += residentKiB(pid);
        }
    }
    closedir(proc);
    return total;
}

bool listening(int port) {
    return !probeBind("127.0.0.1", port);
}

}  // namespace kavori::bench
