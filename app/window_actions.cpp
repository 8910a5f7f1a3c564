// The side panel's actions other than "LOAD TOKEN".
#include <QItemSelectionModel>

#include "adb/adb_commands.h"
#include "adb/device_listing.h"
#include "adb/process_killer.h"
#include "app/ui_mainwindow.h"
#include "base/diagnostics.h"
#include "base/threads.h"

namespace kavori {

std::vector<std::string> Ui_MainWindow::Get_Check_EDIT() {
    std::vector<std::string> texts;
    for (const QModelIndex& index : tableWidget->selectionModel()->selectedRows()) {
        writeDiagnostic(std::to_string(index.row()));
        const QTableWidgetItem* item = tableWidget->item(index.row(), 1);
        texts.push_back(item != nullptr ? item->text().toStdString() : std::string());
    }
    return texts;
}

void Ui_MainWindow::th_for() {
    std::vector<std::string> checked = Get_Check_EDIT();
    startDetached("reconnect", [this, checked] { forrwws(checked); });
}

void Ui_MainWindow::forrwws(const std::vector<std::string>& checked_list) {
    for (const std::string& device : checked_list) {
        try {
            Connect_Device(device);
        } catch (...) {
            // One entry failing does not stop the others.
        }
    }
}

void Ui_MainWindow::Open_Token() {
    startDetached("open-token-file", [this] { open_file_Token(); });
}

void Ui_MainWindow::open_file_Token() {
    if (m_env->openDocument) {
        m_env->openDocument(m_env->tokenFile);
    }
}

void Ui_MainWindow::Th_Web_Ho_Tro() {
    const std::string url = m_env->vendorPageUrl;
    startDetached("open-web-page", [this, url] { Web_Open(url); });
}

void Ui_MainWindow::Web_Open(const std::string& Url) {
    if (m_env->openUrl) {
        m_env->openUrl(Url);
    }
}

void Ui_MainWindow::killer() {
    // Every step waits on a child (bounded by its deadline): they run on a thread of their own,
    // in order, so the window keeps repainting meanwhile.
    if (!startDetached("close-tool", [this] { closeTool(); })) {
        closeTool();
    }
}

void Ui_MainWindow::closeTool() {
    const AdbCommands adb(m_env->processes, m_env->adbProgram, m_env->childDeadlines);
    try {
        DisAllDevice();
    } catch (const AdbListingError&) {
        // No disconnects then; adb and the tool are still ended.
    }
    // Connects still waiting would only start adb clients that outlive the tool.
    adb.refuseConnects();
    endProcessesByImageName(*m_env->processes, m_env->killCommand, m_env->adbImageName,
                            m_env->childDeadlines.kill);
    // With adb ended, a run still waiting would only start a new server; the tool's own children
    // are ended before it ends itself, so none outlives it even where the self-kill is a hard one.
    adb.refuseAll();
    m_env->processes->endChildren(m_env->childDeadlines.kill);
    endProcessesByImageName(*m_env->processes, m_env->killCommand, m_env->toolImageName,
                            m_env->childDeadlines.kill);
    // Still here: the tool runs under another name, or the kill command is missing or ran past
    // its deadline. The window stays open and must keep working.
    adb.acceptAgain();
    writeDiagnostic("ĐÓNG TOOL: the tool could not end itself");
}

}  // namespace kavori
