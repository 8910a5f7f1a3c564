// Relay groups: the controller wires the registry, the table and adb into them.
#include "app/ui_mainwindow.h"
#include "relay/connection_pump.h"
#include "relay/free_port.h"
#include "relay/relay_group.h"

namespace kavori {

void Ui_MainWindow::start_proxy(LookupResult remote_hosts, const std::string& token) {
    RelayHooks hooks;
    hooks.registerEndpoint = [this](const std::string& tok, const std::string& device) {
        LISTDE.registerEndpoint(tok, device);
    };
    hooks.connectAdb = [this](const std::string& device) { queueConnect(device); };
    hooks.appendRow = [this](const std::string& name, const std::string& device,
                             const nlohmann::json& expiry, const nlohmann::json& status) {
        threAdRow(name, device, expiry, status);
    };
    const auto records = rentalRecordsOf(remote_hosts);
    remote_hosts = LookupResult();  // the group lives for the run; the reply is not kept with it
    if (!records) {
        return;  // no list of records: nothing to open
    }
    runRelayGroup(*records, token, *m_env->resolver, *m_env->clock, hooks);
}

int Ui_MainWindow::find_free_port() {
    return findFreePort();
}

void Ui_MainWindow::handle_client(Socket client_socket, const std::string& remote_host,
                                  int remote_port) {
    handleClient(std::move(client_socket), remote_host, remote_port);
}

void Ui_MainWindow::forward_data(const Socket& source, const Socket& destination, PumpPair& pair) {
    forwardData(source, destination, pair);
}

}  // namespace kavori
