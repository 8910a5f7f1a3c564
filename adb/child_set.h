#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adb/process_runner.h"
#include "base/mutex.h"

namespace kavori {

// How long the way out gives the children it has killed to be reaped by their runs.
constexpr auto kReapAfterKill = std::chrono::milliseconds(2000);

// Kills the process `pid` at once (SIGKILL; TerminateProcess on Windows).
void killProcess(std::int64_t pid);

// Writes `output` as diagnostic lines, one per line feed; a last line without one is written too.
void passOnAsDiagnostics(std::string_view output);

// "PROGRAM ARGUMENT ...", for lines about a run.
std::string commandText(const std::string& program, const std::vector<std::string>& arguments);

// The children of one process runner, for endChildren and shutDown: a run calls beginStart before
// it starts a child (false: start none), endStart with the child's id as soon as it is known (0:
// none), and forget once the child is reaped. Any thread.
class ChildSet {
  public:
    bool beginStart();
    void endStart(std::int64_t pid);
    void forget(std::int64_t pid);
    // Kills every child known now, after waiting (within `bound`) for starts in progress to hand
    // theirs over, then waits within the bound (and kReapAfterKill) until they are reaped. With
    // `forGood`, no child is started again. Never throws.
    void killAll(std::chrono::milliseconds bound, bool forGood);
    // killAll, after which only the calling thread may start children until release(): for a
    // last command that must run with no other child beside it. Never throws.
    void killAllAndHold(std::chrono::milliseconds bound);
    void release();

  private:
    Mutex m_mutex;
    ConditionVariable m_changed;
    bool m_closed GUARDED_BY(m_mutex) = false;
    int m_ending GUARDED_BY(m_mutex) = 0;     // killAll calls under way
    int m_starting GUARDED_BY(m_mutex) = 0;   // runs between start and knowing the id
    bool m_held GUARDED_BY(m_mutex) = false;  // only m_holder may start a child
    std::thread::id m_holder GUARDED_BY(m_mutex);
    std::set<std::int64_t> m_children GUARDED_BY(m_mutex);  // children not yet reaped
};

// What both runners share: run() guards the platform's start-and-wait (runChild) against
// exceptions and writes PassThrough output as diagnostic lines once the child has ended;
// endChildren and shutDown kill the children in `children()`.
class ChildRunner : public ProcessRunner {
  public:
    ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                      ChildOutput output, std::chrono::milliseconds deadline) final;
    void endChildren(std::chrono::milliseconds bound) final { m_children.killAll(bound, false); }
    void shutDown(std::chrono::milliseconds bound) final { m_children.killAll(bound, true); }
    ProcessResult runLast(const std::string& program, const std::vector<std::string>& arguments,
                          ChildOutput output, std::chrono::milliseconds deadline) final;

  protected:
    // Starts `program` (registering it in children()), waits for its end within `deadline` and
    // fills `result`, its output read unless `output` is Discard. May throw.
    virtual void runChild(const std::string& program, const std::vector<std::string>& arguments,
                          ChildOutput output, std::chrono::milliseconds deadline,
                          ProcessResult& result) = 0;
    ChildSet& children() { return m_children; }
    // The line for a child killed at its deadline.
    static void sayKilledLate(const std::string& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds deadline);

  private:
    ChildSet m_children;
};

}  // namespace kavori
