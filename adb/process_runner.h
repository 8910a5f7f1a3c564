#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kavori {

// What becomes of a child's standard output. Its error output is always discarded.
enum class ChildOutput {
    Capture,      // read whole and returned
    PassThrough,  // copied to the tool's own standard output
    Discard,
};

struct ProcessResult {
    bool started = false;    // false: the program is missing or could not be started
    bool timedOut = false;   // it outran its deadline and was killed (`output` is what came first)
    bool withdrawn = false;  // never run: the adb run queue withdrew or refused it (`error` says)
    std::string output;      // standard output, when captured
    std::string error;       // why it could not be started
};

// Runs a program with separate arguments (never through a shell), no standard input, hidden
// (no console window on Windows), and waits for it to end, but never longer than its deadline:
// a child still running then is killed, a diagnostic line names the command, and the result says
// timedOut. The exit status is not looked at. Safe to call from many plain threads at once;
// never throws.
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    virtual ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                              ChildOutput output, std::chrono::milliseconds deadline) = 0;

    // Kills every child of this runner that is running now, those still being started included,
    // and waits at most `bound` for starts in progress to hand over their child and for the killed
    // children to be reaped; a run that begins meanwhile starts no child. Afterwards runs start
    // children as before. Any thread may call it; it never throws.
    virtual void endChildren(std::chrono::milliseconds bound) = 0;

    // For the way out: as endChildren, but from now on no run starts a child (it returns
    // started == false). Any thread may call it; it never throws.
    virtual void shutDown(std::chrono::milliseconds bound) = 0;

    // For the close's last step, the tool ending itself: ends every other child as endChildren
    // does (within `deadline`), then runs this one command (within `deadline`) while no other run
    // may start a child, so that none is started between the two and outlives a hard self-kill.
    // Once it has run (the process still lives: the self-kill missed), runs start children again.
    // The default, for runners without children of their own to guard, is endChildren then run.
    virtual ProcessResult runLast(const std::string& program,
                                  const std::vector<std::string>& arguments, ChildOutput output,
                                  std::chrono::milliseconds deadline) {
        endChildren(deadline);
        return run(program, arguments, output, deadline);
    }
};

}  // namespace kavori
