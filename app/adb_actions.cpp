// adb commands, run through the environment's process runner.
#include "adb/adb_commands.h"
#include "app/ui_mainwindow.h"

namespace kavori {
namespace {

// Builds a fresh AdbCommands for each call from the environment's current runner, program and
// deadlines, so no action relies on an object left by an earlier one.
AdbCommands adbOf(const Environment& env) {
    return AdbCommands(env.processes, env.adbProgram, env.childDeadlines);
}

}  // namespace

void Ui_MainWindow::Connect_Device(const std::string& device) {
    adbOf(*m_env).connectDevice(device);
}

void Ui_MainWindow::Disconnect_Device(const std::string& device) {
    adbOf(*m_env).disconnectDevice(device);
}

std::vector<std::string> Ui_MainWindow::get_list_devices_TCP() {
    return adbOf(*m_env).listTcpDevices();
}

void Ui_MainWindow::DisAllDevice() {
    adbOf(*m_env).disconnectAll();
}

// The AdbCommands temporary ends with this statement, so the queued connect must not refer to it.
void Ui_MainWindow::queueConnect(const std::string& device) {
    adbOf(*m_env).queueConnect(device);
}

}  // namespace kavori
