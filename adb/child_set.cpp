/*
 * Keeps account of child processes, so that one thread can end those of all threads and wait until
 * they are gone. A start is bracketed by beginStart() and endStart(), and forget() takes the pid
 * out again. killAll() refuses new starts, waits for those under way, kills what is in the set and
 * waits for it to empty, woken through m_changed. ChildRunner puts a run on top that turns
 * exceptions into an error text in the result.
 */
#include "adb/child_set.h"

#include <algorithm>

#include "base/diagnostics.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min below, not the macro
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>
#endif

namespace kavori {

void killProcess(std::int64_t pid) {
#ifdef _WIN32
    if (HANDLE handle = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        ::TerminateProcess(handle, 1);
        ::CloseHandle(handle);
    }
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// One diagnostic per line: "a\n\nb" gives "a", an empty one and "b", while a line feed at the very
// end adds none.
void passOnAsDiagnostics(std::string_view output) {
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        if (end == std::string_view::npos) {
            writeDiagnostic(output);
            return;
        }
        writeDiagnostic(output.substr(0, end));
        output.remove_prefix(end + 1);
    }
}

std::string commandText(const std::string& program, const std::vector<std::string>& arguments) {
    std::string text = program;
    for (const std::string& argument : arguments) {
        text += " " + argument;
    }
    return text;
}

// After true the caller owes one endStart(), with a pid of 0 or less when nothing started;
// otherwise killAll() waits out its bound for m_starting to reach 0. A hold refuses other threads
// only, not its holder.
bool ChildSet::beginStart() {
    MutexLock lock(m_mutex);
    if (m_closed || m_ending > 0 || (m_held && m_holder != std::this_thread::get_id())) {
        return false;
    }
    ++m_starting;
    return true;
}

void ChildSet::endStart(std::int64_t pid) {
    MutexLock lock(m_mutex);
    --m_starting;
    if (pid > 0) {
        m_children.insert(pid);
        if (m_closed || m_ending > 0) {
            killProcess(pid);  // ended while it was being started
        }
    }
    m_changed.notify_all();
}

// Kills happen under the same lock, so a pid erased here is not signalled by a later killAll(),
// even if the system has reused the number.
void ChildSet::forget(std::int64_t pid) {
    MutexLock lock(m_mutex);
    m_children.erase(pid);
    m_changed.notify_all();
}

void ChildSet::killAll(std::chrono::milliseconds bound, bool forGood) {
    try {
        // One deadline for both waits: of a bound of 10000 ms, starts that take 4000 leave at most
        // 6000 for the reaping.
        const auto until = std::chrono::steady_clock::now() + bound;
        MutexLock lock(m_mutex);
        m_closed = m_closed || forGood;
        ++m_ending;
        // A count, not a flag, so that overlapping calls keep starts refused until the last one
        // ends.
        struct Done {
            int& ending;
            ~Done() { --ending; }  // the lock is still held here
        } done{m_ending};
        while (m_starting != 0) {
            if (m_changed.wait_until(lock, until) == std::cv_status::timeout) {
                break;
            }
        }
        // Killing leaves the pids in the set; only forget() removes them, which the wait below
        // relies on.
        for (const std::int64_t pid : m_children) {
            killProcess(pid);
        }
        const auto reaped = std::min(until, std::chrono::steady_clock::now() + kReapAfterKill);
        while (!m_children.empty()) {
            if (m_changed.wait_until(lock, reaped) == std::cv_status::timeout) {
                break;
            }
        }
    } catch (...) {
    }
}

// The hold comes before the kill: killAll() refuses starts only while it runs, and another thread
// could slip one in right after it.
void ChildSet::killAllAndHold(std::chrono::milliseconds bound) {
    {
        MutexLock lock(m_mutex);
        m_held = true;  // from here on, a run of another thread starts nothing
        m_holder = std::this_thread::get_id();
    }
    killAll(bound, false);
}

void ChildSet::release() {
    MutexLock lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
}

// The deadline applies twice, first to ending the others, then to the run itself, which passes the
// hold because it is on the holder's thread.
ProcessResult ChildRunner::runLast(const std::string& program,
                                   const std::vector<std::string>& arguments, ChildOutput output,
                                   std::chrono::milliseconds deadline) {
    m_children.killAllAndHold(deadline);
    ProcessResult result = run(program, arguments, output, deadline);
    m_children.release();
    return result;
}

ProcessResult ChildRunner::run(const std::string& program,
                               const std::vector<std::string>& arguments, ChildOutput output,
                               std::chrono::milliseconds deadline) {
    ProcessResult result;
    try {
        // The result is filled by reference, so what was stored before an exception is kept beside
        // the error.
        runChild(program, arguments, output, deadline, result);
    } catch (const std::exception& error) {
        result.error = error.what();
    } catch (...) {
        result.error = "unknown failure running " + program;
    }
    if (output == ChildOutput::PassThrough) {
        passOnAsDiagnostics(result.output);
        result.output.clear();
    }
    return result;
}

void ChildRunner::sayKilledLate(const std::string& program,
                                const std::vector<std::string>& arguments,
                                std::chrono::milliseconds deadline) {
    writeDiagnostic(commandText(program, arguments) + ": no end within " +
                    std::to_string(deadline.count()) + " ms, killed");
}

}  // namespace kavori
