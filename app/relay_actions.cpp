// Relay groups: the controller wires the registry, the table and adb into them.
#include "free_port.h"
#include "relay_group.h"
#include "ui_mainwindow.h"

namespace kavori {

void Ui_MainWindow::start_proxy(const LookupResult& remote_hosts, const std::string& token) {
    RelayHooks hooks;
    hooks.registerEndpoint = [this](const std::string& tok, const std::string& device) {
        LISTDE.registerEndpoint(tok, device);
    };
    hooks.connectAdb = [this](const std::string& device) { Connect_Device(device); };
    hooks.appendRow = [this](const std::string& name, const std::string& device,
                             const nlohmann::json& expiry, const nlohmann::json& status) {
        threAdRow(name, device, expiry, status);
    };
    runRelayGroup(remote_hosts, token, *m_env->resolver, *m_env->clock, hooks);
}

int Ui_MainWindow::find_free_port() {
    return findFreePort();
}

}  // namespace kavori
