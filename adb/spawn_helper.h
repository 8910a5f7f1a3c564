#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace kavori {

// A small process of the tool's own program that starts its children for it (Linux). A child
// started by a process gets a copy of that process's whole descriptor table and closes it again
// before its exec; a tool that holds thousands of relay sockets would pay for them in every adb
// run, about twice the run's own cost. The helper is started once, while few descriptors are
// open, holds only its channel to the tool, and starts each child with posix_spawn from there.
//
// Each start hands the helper a socket of its own for that child: the helper answers on it with
// the child's id (or why it could not start) and again when the child has ended, and keeps the
// ended child unreaped until the tool closes that socket, so that the id names that child for as
// long as the tool may still kill it. A socket closed while its child runs kills the child. The
// helper ends when the tool's end of the channel closes (the tool ended), leaving running
// children running, as they would be without it. It ignores the terminal's signals (Ctrl-C goes
// to the tool, whose way out may still need children); its children get default handling.
// Starts `file` (a path, or a name looked up on PATH) with `argv` and `envp`, the null device as
// standard input and error output, `output` (-1: the null device) as standard output, no other
// descriptor (with glibc 2.34 or later; else those opened without close-on-exec), no blocked
// signal, and `defaults` (those the caller ignores) back at their default handling. Gives 0 or the
// error number. What both the helper and the tool itself start children with.
int spawnQuietly(const char* file, char* const argv[], char* const envp[], int output,
                 std::initializer_list<int> defaults, pid_t& pid);

class SpawnHelper {
  public:
    // One of the process's helpers, in turn, started on first use; nullptr where none serves
    // (not Linux, no /proc/self/exe, none has said yet that it runs, or they have gone): the
    // caller then spawns itself.
    static SpawnHelper* shared();

    struct Started {
        int error = 0;       // 0, or the error number of a start that failed
        pid_t pid = 0;       // the child, when started
        int endSocket = -1;  // readable once the child has ended (a byte, or the helper's end);
                             // the caller closes it, after which the child's id is free again
        bool helperGone = false;  // the helper did not answer: nothing was started
    };

    // Starts `file` (a path, or a name looked up on PATH) with `argv`, the null device as input
    // and error output, `output` (-1: the null device) as standard output, default signals and no
    // other descriptor.
    Started start(const std::string& file, const std::vector<std::string>& argv, int output);

    // For the caller's wait: true once `endSocket` says the child ended (or the helper went).
    static bool ended(int endSocket);

  private:
    SpawnHelper(int channel, pid_t pid)
        : m_channel(channel), m_pid(pid), m_startedAt(std::chrono::steady_clock::now()) {}
    // True once the helper has said it runs (looked at without waiting); false while it starts
    // and once it has gone.
    bool ready();
    void gone();

    static constexpr int kStarting = 0;
    static constexpr int kReady = 1;
    static constexpr int kGone = 2;
    const int m_channel;  // never closed: the helper lives as long as the process
    const pid_t m_pid;
    const std::chrono::steady_clock::time_point m_startedAt;
    std::atomic<int> m_state{kStarting};
    Mutex m_helloMutex;  // one caller reads the first word
};

}  // namespace kavori
