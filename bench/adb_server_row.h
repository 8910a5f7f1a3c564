#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "keeping_rig.h"

// Private adb servers on consecutive loopback ports (P, P+1, ...), as a program that is told one
// port and a number of servers uses them. POSIX only. Every server started here ends with this
// process, however it ends: a watcher process outside this process's tree runs "adb kill-server"
// for each port, then kills any server still holding one, once this process has gone.
namespace kavori::bench {

class AdbServerRow {
  public:
    // Finds `count` consecutive free ports (never 5037, never 5554 to 5585, where adb looks for
    // emulators) and arms the watcher. Starts no server. Throws std::runtime_error when no such
    // row is found after a few draws.
    AdbServerRow(const std::string& systemAdb, int count);
    // Ends every server (see killAll); never throws.
    ~AdbServerRow();
    AdbServerRow(const AdbServerRow&) = delete;
    AdbServerRow& operator=(const AdbServerRow&) = delete;

    int count() const { return static_cast<int>(m_ports.size()); }
    int firstPort() const { return m_ports.front(); }
    int port(int index) const { return m_ports.at(static_cast<std::size_t>(index)); }
    const std::vector<int>& ports() const { return m_ports; }

    // "adb -P PORT ARGUMENTS..." for server `index`, with ADB_EMU=0 (a server it starts takes no
    // loopback listener for an emulator), to its end or `deadline`.
    ProgramRun run(int index, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // Starts every server ("adb start-server") and returns once each answers. Throws
    // std::runtime_error when one does not.
    void startAll() const;
    // Ends every server: "adb kill-server" (10 s at most); a server whose port still answers 5 s
    // later (adb 29 can hang when many TCP devices vanish at once) is killed by its process id.
    // Blocks until no port answers. Throws std::runtime_error when one still does.
    void killAll() const;

  private:
    void killOne(int index) const;
    std::string m_systemAdb;
    std::vector<int> m_ports;
    int m_watcherPipe = -1;  // write end, kept open: this process ending wakes the watcher
};

// The process ids of the adb servers listening on 127.0.0.1:`port` ("adb -L tcp:PORT
// fork-server ..."), found in /proc.
std::vector<int> adbServerPids(int port);

// The CPU time, in seconds, that the main threads of the adb servers on `ports` have had since
// they started (their schedstat), in all, from one look through /proc; NaN when a port has not
// exactly one such server or its figure cannot be read. That thread handles every connect, every
// list and every follower's copy of it, one after another. Read it after a timed run: looking
// through /proc meanwhile slows every process start.
double adbServersMainThreadSeconds(const std::vector<int>& ports);

}  // namespace kavori::bench
