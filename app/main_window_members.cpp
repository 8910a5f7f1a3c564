// The operations of the main job, each a short call into the session core or the relay.
#include "app/ui_mainwindow.h"
#include "relay/free_port.h"
#include "service/token_file.h"

namespace kavori {

void Ui_MainWindow::SetWord() {
    m_session.carryOutPress();
}

// Reads the path from m_env, the same environment the session was built with, and lets
// TokenFileError reach the caller.
std::vector<std::string> Ui_MainWindow::GetToken() {
    return readTokenLines(m_env->tokenFile);
}

LookupResult Ui_MainWindow::Get_Data_thuephone(const std::string& token) {
    return m_session.lookUp(token);
}

// The result is moved along, so the reply document is not copied for a group that may be served
// for the whole run.
void Ui_MainWindow::start_proxy(LookupResult remote_hosts, const std::string& token) {
    m_session.serveRelayGroup(std::move(remote_hosts), token);
}

int Ui_MainWindow::find_free_port() {
    return findFreePort();
}

// The socket is taken by value and moved on, so the caller gives up its ownership with this call.
void Ui_MainWindow::handle_client(Socket client_socket, const std::string& remote_host,
                                  int remote_port) {
    handleClient(std::move(client_socket), remote_host, remote_port);
}

// Both sockets and the pair are only borrowed here: they must stay alive until this direction has
// ended.
void Ui_MainWindow::forward_data(const Socket& source, const Socket& destination, PumpPair& pair) {
    forwardData(source, destination, pair);
}

void Ui_MainWindow::Connect_Device(const std::string& device) {
    m_session.adb().connectDevice(device);
}

void Ui_MainWindow::Disconnect_Device(const std::string& device) {
    m_session.adb().disconnectDevice(device);
}

std::vector<std::string> Ui_MainWindow::get_list_devices_TCP() {
    return m_session.adb().listTcpDevices();
}

void Ui_MainWindow::DisAllDevice() {
    m_session.adb().disconnectAll();
}

void Ui_MainWindow::queueConnect(const std::string& device) {
    m_session.adb().queueConnect(device);
}

void Ui_MainWindow::Th_CheckTB() {
    m_session.startAnnouncementPoller();
}

// Runs the loop on the calling thread, unlike Th_CheckTB. It is declared [[noreturn]], so the
// session's poller must never return.
void Ui_MainWindow::CheckTBNB() {
    m_session.runAnnouncementPoller();
}

void Ui_MainWindow::Th_ChecksOnGAU() {
    m_session.startExpiryWatcher();
}

// Not declared [[noreturn]], unlike the other two watcher loops, so callers must allow for its
// return.
void Ui_MainWindow::CheckSTT() {
    m_session.runExpiryWatcher();
}

void Ui_MainWindow::Th_CheckliveToken() {
    m_session.startLivenessWatcher();
}

void Ui_MainWindow::CheckliveToken() {
    m_session.runLivenessWatcher();
}

void Ui_MainWindow::afterPendingPresses(std::function<void()> step) {
    m_session.afterPendingPresses(std::move(step));
}

}  // namespace kavori
