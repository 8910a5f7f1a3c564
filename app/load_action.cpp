// "LOAD TOKEN" and the liveness watcher that each press starts.

#include "app/ui_mainwindow.h"
#include "base/threads.h"
#include "service/lookup.h"
#include "service/token_file.h"
#include "watchers/liveness_watcher.h"

namespace kavori {

std::vector<std::string> Ui_MainWindow::GetToken() {
    return readTokenLines(m_env->tokenFile);
}

LookupResult Ui_MainWindow::Get_Data_thuephone(const std::string& token) {
    return lookUpRentedPhones(*m_env->http, m_env->serviceBaseUrl, token);
}

void Ui_MainWindow::SetWord() {
    // Started before the file is read, so a press that finds the file unreadable still leaves one
    // watcher running.
    Th_CheckliveToken();
    std::vector<std::string> lines;
    try {
        lines = GetToken();
    } catch (const TokenFileError&) {
        return;  // this press ends; its watcher handles the unreadable file on its own
    }
    for (const std::string& line : lines) {
        const std::string token = tokenOfLine(line);
        LookupResult result = Get_Data_thuephone(token);
        // start_proxy blocks while its group is served, so each line gets its own thread. The
        // lookups stay on this thread: three lines mean three lookups in turn, each followed by
        // its group's start. The lambda is mutable because a const capture could not be moved on
        // into start_proxy.
        startDetached("relay-group", [this, result = std::move(result), token]() mutable {
            start_proxy(std::move(result), token);
        });
    }
}

void Ui_MainWindow::Th_CheckliveToken() {
    startDetached("liveness", [this] { CheckliveToken(); });
}

void Ui_MainWindow::CheckliveToken() {
    LivenessHooks hooks;
    // A TokenFileError from GetToken passes through this hook into the watcher loop, which has to
    // handle it.
    hooks.readTokens = [this] { return GetToken(); };
    hooks.lookUp = [this](const std::string& token) { return Get_Data_thuephone(token); };
    hooks.endpointsOf = [this](const std::string& token) { return LISTDE.endpointsOf(token); };
    hooks.disconnect = [this](const std::string& endpoint) { Disconnect_Device(endpoint); };
    runLivenessWatcher(*m_env->clock, hooks);
}

}  // namespace kavori
