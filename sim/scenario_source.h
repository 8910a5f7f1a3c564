#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "sim/scenario.h"

namespace kavori::sim {

// The scenario in force, re-read from its file whenever the file's bytes change. A changed file
// that cannot be used leaves the scenario in force as it is and is reported (a diagnostic line and
// status()) until the file changes again. The phone count cannot change while the simulator runs:
// a document asking for another count is refused.
class ScenarioSource {
  public:
    using Apply = std::function<void(const Scenario&)>;

    // `path` empty: the scenario is fixed. `initialText` is the file's text that `initial` was
    // parsed from. `apply` is called with each newly read scenario before it comes into force
    // (with the first one too, from start()); it may block, and refresh() callers wait for it.
    ScenarioSource(std::string path, std::string initialText, Scenario initial, Apply apply);

    // Applies the initial scenario and, when there is a file, starts a detached thread that
    // calls refresh() every 100 ms through `clock`. The thread keeps this object alive.
    void start(const std::shared_ptr<ScenarioSource>& self, std::shared_ptr<Clock> clock);

    // Reads the file and takes it in when its bytes changed since the last look. Blocks while
    // another thread re-reads or applies. Any thread may call it; it never throws.
    void refresh();

    // The scenario in force. The returned object stays valid as long as it is held.
    std::shared_ptr<const Scenario> current() const;

    // {"scenario": <document in force>, "error": <why the file on disk was refused, or null>,
    //  "loads": <number of documents taken in, the first included>}
    Json status() const;

  private:
    void takeIn(Scenario scenario);
    void refuse(const std::string& error);

    const std::string m_path;
    const Apply m_apply;
    std::mutex m_reloadMutex;    // held through a whole re-read and apply
    std::string m_seenText;      // guarded by m_reloadMutex: the bytes last looked at
    bool m_seenValid = false;    // guarded by m_reloadMutex: m_seenText holds what the file held
    mutable std::mutex m_mutex;  // guards the three below, held only briefly
    std::shared_ptr<const Scenario> m_current;
    std::string m_error;
    int m_loads = 0;
};

}  // namespace kavori::sim
