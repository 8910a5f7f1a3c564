// The side panel's actions other than "LOAD TOKEN".
#include "app/ui_mainwindow.h"
#include "base/threads.h"

namespace kavori {

std::vector<std::string> Ui_MainWindow::Get_Check_EDIT() {
    return selectedEndpointTexts(tableWidget);
}

void Ui_MainWindow::th_for() {
    m_session.startConnectEach(Get_Check_EDIT());
}

void Ui_MainWindow::forrwws(const std::vector<std::string>& checked_list) {
    m_session.connectEach(checked_list);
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
    m_session.close();
}

}  // namespace kavori
