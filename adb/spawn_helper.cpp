#include "adb/spawn_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace kavori {
namespace {

// The helper's side of its channel, and what tells the program that it is the helper.
constexpr int kHelperChannel = 3;
constexpr const char* kHelperVariable = "KAVORI_SPAWN_HELPER";
constexpr std::size_t kMaxRequest = 64 * 1024;
// Helpers started side by side, so that starts do not queue behind one another's exec.
constexpr int kHelpers = 4;
// How long the tool waits for the helper's first word, and for its answer to a start.
constexpr int kHelloWaitMs = 5000;
constexpr int kAnswerWaitMs = 10000;

// The signals the helper ignores; its children get them back at their defaults.
constexpr std::initializer_list<int> kIgnored = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE};

bool waitReadable(int fd, int timeoutMs) {
    pollfd wait{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&wait, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// Sends one message with up to two descriptors; false when the other side is gone.
bool sendWithDescriptors(int socket, const std::string& bytes, const std::vector<int>& fds) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return sent == static_cast<ssize_t>(bytes.size());
    }
}

void sendAnswer(int socket, char kind, int value) {
    char bytes[1 + sizeof value];
    bytes[0] = kind;
    std::memcpy(bytes + 1, &value, sizeof value);
    while (::send(socket, bytes, sizeof bytes, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// ---- The helper's own side. ----

struct HelperChild {
    pid_t pid;
    int socket;
    bool ended = false;
    bool closed = false;  // the tool closed its socket
};

// `strings`: the file, the number of arguments, the arguments, then the environment's entries.
int spawnChild(const std::vector<std::string>& strings, std::size_t argc, int output, pid_t& pid) {
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::size_t i = 2; i < strings.size(); ++i) {
        (i < 2 + argc ? argv : envp).push_back(const_cast<char*>(strings[i].c_str()));
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // What the helper ignores, its children do not (its SIGCHLD handler ends with the exec).
    return spawnQuietly(strings[0].c_str(), argv.data(), envp.data(), output, kIgnored, pid);
}

// One start request: the file, the number of arguments, the arguments and the environment's
// entries, each ending in a zero byte; with it the socket for the answers and, when the output is
// read, the pipe's writing end.
void handleRequest(int channel, std::vector<HelperChild>& children) {
    std::vector<char> buffer(kMaxRequest);
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::_exit(0);  // the tool has ended
        }
        return;
    }
    std::vector<int> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
    }
    std::vector<std::string> strings;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        if (buffer[i] == '\0') {
            strings.emplace_back(buffer.data() + start, i - start);
            start = i + 1;
        }
    }
    std::size_t argc = 0;
    if (strings.size() >= 2 && !strings[1].empty() &&
        strings[1].find_first_not_of("0123456789") == std::string::npos && strings[1].size() < 6) {
        argc = static_cast<std::size_t>(std::stoul(strings[1]));
    }
    const bool wellFormed = !fds.empty() && fds.size() <= 2 && argc >= 1 &&
                            strings.size() >= 2 + argc &&
                            (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    if (!wellFormed) {
        for (const int fd : fds) {
            ::close(fd);
        }
        return;
    }
    const int answers = fds[0];
    const int output = fds.size() == 2 ? fds[1] : -1;
    pid_t pid = 0;
    const int error = spawnChild(strings, argc, output, pid);
    if (output >= 0) {
        ::close(output);
    }
    if (error != 0) {
        sendAnswer(answers, 'F', error);
        ::close(answers);
        return;
    }
    sendAnswer(answers, 'S', static_cast<int>(pid));
    children.push_back({pid, answers});
}

[[noreturn]] void helperMain() {
    ::unsetenv(kHelperVariable);  // not for its children
    ::prctl(PR_SET_NAME, "kavori-spawner");
    ::fcntl(kHelperChannel, F_SETFD, FD_CLOEXEC);
    for (const int signal : kIgnored) {
        ::signal(signal, SIG_IGN);
    }
    // SIGCHLD only wakes the wait below: blocked elsewhere, so that none is missed.
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    ::sigaction(SIGCHLD, &wake, nullptr);
    sigset_t blocked;
    sigset_t waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGCHLD);

    sendAnswer(kHelperChannel, 'H', 0);
    std::vector<HelperChild> children;
    std::vector<pollfd> waits;
    for (;;) {
        waits.assign(1, pollfd{kHelperChannel, POLLIN, 0});
        for (const HelperChild& child : children) {
            waits.push_back({child.closed ? -1 : child.socket, POLLIN, 0});
        }
        const int ready = ::ppoll(waits.data(), waits.size(), nullptr, &waiting);
        for (std::size_t i = 0; i < children.size(); ++i) {
            HelperChild& child = children[i];
            if (!child.ended) {
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(child.pid), &info,
                             WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == child.pid) {
                    child.ended = true;
                    if (!child.closed) {
                        sendAnswer(child.socket, 'E', 0);
                    }
                }
            }
            if (ready > 0 && !child.closed && waits[i + 1].revents != 0) {
                char byte;
                if (::recv(child.socket, &byte, 1, MSG_DONTWAIT) <= 0) {
                    child.closed = true;  // the tool is done with it
                    if (!child.ended) {
                        ::kill(child.pid, SIGKILL);
                    }
                }
            }
        }
        for (auto child = children.begin(); child != children.end();) {
            if (child->ended && child->closed) {
                int status;
                while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
                }
                ::close(child->socket);
                child = children.erase(child);
            } else {
                ++child;
            }
        }
        if (ready > 0 && waits[0].revents != 0) {
            if ((waits[0].revents & POLLIN) != 0) {
                handleRequest(kHelperChannel, children);
            } else {
                ::_exit(0);
            }
        }
    }
}

// The program started as the helper becomes it before anything else runs.
const bool kRunsAsHelper = [] {
    const char* asked = std::getenv(kHelperVariable);
    if (asked != nullptr && std::strcmp(asked, "3") == 0) {
        helperMain();
    }
    return false;
}();

// ---- The tool's side. ----

bool startHelper(int& channel, pid_t& helperPid) {
#ifdef __linux__
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    // The helper's end goes to its descriptor 3, from a number that is not 3 itself.
    const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    if (theirs < 0) {
        ::close(ends[0]);
        return false;
    }
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, kHelperVariable, std::strlen(kHelperVariable)) != 0) {
            variables.emplace_back(*entry);
        }
    }
    variables.push_back(std::string(kHelperVariable) + "=3");
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    char name[] = "kavori-spawn-helper";
    char* argv[] = {name, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs, kHelperChannel);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, kHelperChannel + 1);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(theirs);
    if (error != 0) {
        ::close(ends[0]);
        return false;
    }
    channel = ends[0];
    helperPid = pid;
    return true;
#else
    (void)channel;
    (void)helperPid;
    return false;
#endif
}

}  // namespace

int spawnQuietly(const char* file, char* const argv[], char* const envp[], int output,
                 std::initializer_list<int> defaults, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
        return error;
    }
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0) {
        error = output >= 0
                    ? posix_spawn_file_actions_adddup2(&actions, output, 1)
                    : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) {
        error = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (error == 0) {
        // Descriptors opened without close-on-exec stay out of the child.
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
#endif
    sigset_t none;
    sigset_t defaulted;
    sigemptyset(&none);
    sigemptyset(&defaulted);
    for (const int signal : defaults) {
        sigaddset(&defaulted, signal);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attributes, &none);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&attributes, &defaulted);
    }
    if (error == 0) {
        error =
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (error == 0) {
        error = ::posix_spawnp(&pid, file, &actions, &attributes, argv, envp);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

SpawnHelper* SpawnHelper::shared() {
    // A few helpers, taken in turn: one start waits for its child's exec, so a single helper
    // would start children one after another. They are started side by side on first use and
    // serve once each has said it runs; until then the caller starts its children itself.
    struct Pool {
        std::vector<SpawnHelper*> helpers;
        std::atomic<unsigned> next{0};
    };
    static Pool* const pool = [] {
        auto* made = new Pool;  // lives as long as the process
        for (int i = 0; i < kHelpers; ++i) {
            int channel = -1;
            pid_t pid = 0;
            if (!startHelper(channel, pid)) {
                break;
            }
            made->helpers.push_back(new SpawnHelper(channel, pid));
        }
        return made;
    }();
    const std::size_t count = pool->helpers.size();
    for (std::size_t tried = 0; tried < count; ++tried) {
        SpawnHelper* helper = pool->helpers[pool->next++ % count];
        if (helper->ready()) {
            return helper;
        }
    }
    return nullptr;
}

bool SpawnHelper::ready() {
    const int state = m_state.load();
    if (state != kStarting) {
        return state == kReady;
    }
    MutexLock lock(m_helloMutex);
    if (m_state.load() != kStarting) {
        return m_state.load() == kReady;
    }
    pollfd wait{m_channel, POLLIN, 0};
    if (::poll(&wait, 1, 0) > 0) {
        char hello[1 + sizeof(int)];
        if (::recv(m_channel, hello, sizeof hello, MSG_DONTWAIT) ==
                static_cast<ssize_t>(sizeof hello) &&
            hello[0] == 'H') {
            m_state.store(kReady);
            return true;
        }
        gone();
        return false;
    }
    if (std::chrono::steady_clock::now() - m_startedAt > std::chrono::milliseconds(kHelloWaitMs)) {
        ::kill(m_pid, SIGKILL);  // it never said it runs
        gone();
    }
    return false;
}

void SpawnHelper::gone() {
    if (m_state.exchange(kGone) != kGone) {
        int status;
        ::waitpid(m_pid, &status, WNOHANG);  // reaped now if it has ended
    }
}

SpawnHelper::Started SpawnHelper::start(const std::string& file,
                                        const std::vector<std::string>& argv, int output) {
    Started started;
    // The child gets the tool's environment as it is now, not as it was when the helper started.
    std::string request = file;
    request.push_back('\0');
    request += std::to_string(argv.size());
    request.push_back('\0');
    for (const std::string& argument : argv) {
        request += argument;
        request.push_back('\0');
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        request += *entry;
        request.push_back('\0');
    }
    if (request.size() > kMaxRequest) {
        started.error = E2BIG;
        return started;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        started.error = errno;
        return started;
    }
    std::vector<int> handed{ends[1]};
    if (output >= 0) {
        handed.push_back(output);
    }
    const bool sent = sendWithDescriptors(m_channel, request, handed);
    ::close(ends[1]);
    char answer[1 + sizeof(int)];
    ssize_t got = -1;
    if (sent && waitReadable(ends[0], kAnswerWaitMs)) {
        do {
            got = ::recv(ends[0], answer, sizeof answer, 0);
        } while (got < 0 && errno == EINTR);
    }
    int value = 0;
    if (got == static_cast<ssize_t>(sizeof answer)) {
        std::memcpy(&value, answer + 1, sizeof value);
    }
    if (got != static_cast<ssize_t>(sizeof answer) || (answer[0] != 'S' && answer[0] != 'F')) {
        ::close(ends[0]);
        gone();
        started.helperGone = true;
        return started;
    }
    if (answer[0] == 'F') {
        ::close(ends[0]);
        started.error = value;
        return started;
    }
    started.pid = static_cast<pid_t>(value);
    started.endSocket = ends[0];
    return started;
}

bool SpawnHelper::ended(int endSocket) {
    char byte;
    const ssize_t got = ::recv(endSocket, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace kavori
