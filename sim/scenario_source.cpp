#include "sim/scenario_source.h"

#include "base/diagnostics.h"
#include "base/threads.h"

namespace kavori::sim {

ScenarioSource::ScenarioSource(std::string path, std::string initialText, Scenario initial,
                               Apply apply)
    : m_path(std::move(path)),
      m_apply(std::move(apply)),
      m_seenText(std::move(initialText)),
      m_seenValid(!m_path.empty()),
      m_current(std::make_shared<const Scenario>(std::move(initial))) {}

void ScenarioSource::start(const std::shared_ptr<ScenarioSource>& self,
                           std::shared_ptr<Clock> clock) {
    {
        std::lock_guard<std::mutex> reload(m_reloadMutex);
        takeIn(*current());
    }
    if (m_path.empty()) {
        return;
    }
    startDetached("scenario-watch", [self, clock] {
        for (;;) {
            clock->sleepFor(std::chrono::milliseconds(100));
            self->refresh();
        }
    });
}

void ScenarioSource::takeIn(Scenario scenario) {
    if (m_apply) {
        m_apply(scenario);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current = std::make_shared<const Scenario>(std::move(scenario));
    m_error.clear();
    ++m_loads;
}

void ScenarioSource::refuse(const std::string& error) {
    writeDiagnostic("kavori-sim: scenario not taken in: " + error);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = error;
}

void ScenarioSource::refresh() {
    if (m_path.empty()) {
        return;
    }
    try {
        std::lock_guard<std::mutex> reload(m_reloadMutex);
        std::string text;
        std::string error;
        if (!readWholeFile(m_path, text, error)) {
            if (m_seenValid) {
                m_seenValid = false;
                refuse(error);
            }
            return;
        }
        if (m_seenValid && text == m_seenText) {
            return;
        }
        m_seenText = text;
        m_seenValid = true;
        const int phoneCount = current()->phoneCount;
        Scenario scenario = parseScenarioText(text, m_path, phoneCount);
        if (scenario.phoneCount != phoneCount) {
            throw ScenarioError(m_path +
                                ": phone_count cannot change while the simulator runs "
                                "(it runs " +
                                std::to_string(phoneCount) + ")");
        }
        takeIn(std::move(scenario));
    } catch (const ScenarioError& failure) {
        refuse(failure.what());
    } catch (const std::exception& failure) {
        refuse(std::string("re-reading the scenario failed: ") + failure.what());
    }
}

std::shared_ptr<const Scenario> ScenarioSource::current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

Json ScenarioSource::status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Json{{"scenario", m_current->document},
                {"error", m_error.empty() ? Json(nullptr) : Json(m_error)},
                {"loads", m_loads}};
}

}  // namespace kavori::sim
