#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kavori::testing {

// A throw-away shell script that stands in for a program the tool starts (adb, xdg-open, a kill
// command). Every run appends its arguments as one record to a log, then prints `output` for the
// first argument that has one, and may hold until the test releases it.
class FakeProgram {
  public:
    // `folder` is created when missing; the script is `folder`/`name`.
    FakeProgram(const std::string& folder, const std::string& name);

    // What the program prints when its first argument is `firstArgument`.
    void setOutput(const std::string& firstArgument, const std::string& output);
    // Runs whose first argument is `firstArgument` wait until release() (after logging).
    void holdRunsOf(const std::string& firstArgument);
    void release();

    const std::string& path() const { return m_path; }
    // Every run so far, in the order they started, each as its argument list; an adb server start
    // ("start-server", which the tool runs before its first adb command) is left out.
    std::vector<std::vector<std::string>> runs() const;
    // Waits (real time) until at least `count` runs have started.
    bool waitForRuns(size_t count,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) const;

  private:
    void writeScript() const;

    std::string m_folder;
    std::string m_path;
    std::string m_log;
    std::string m_releaseFile;
    std::vector<std::pair<std::string, std::string>> m_outputs;
    std::vector<std::string> m_held;
};

// A fresh folder under the system's temporary folder, never removed (detached threads and child
// processes may still use it when a test ends).
std::string makeTempFolder(const std::string& prefix);

}  // namespace kavori::testing
