// The announcement poller and the expiry watcher that setupUi starts.
#include "announcement_poller.h"
#include "expiry_watcher.h"
#include "threads.h"
#include "ui_mainwindow.h"

namespace kavori {

void Ui_MainWindow::setLabelText(QLabel* target, const std::string& text) const {
    postToGui([target, text] { target->setText(QString::fromStdString(text)); });
}

void Ui_MainWindow::Th_CheckTB() {
    startDetached("announcement", [this] { CheckTBNB(); });
}

void Ui_MainWindow::CheckTBNB() {
    runAnnouncementPoller(*m_env->http, m_env->serviceBaseUrl, *m_env->clock,
                          [this](const std::string& text) { setLabelText(label, text); });
}

void Ui_MainWindow::Th_ChecksOnGAU() {
    startDetached("expiry", [this] { CheckSTT(); });
}

void Ui_MainWindow::CheckSTT() {
    runExpiryWatcher(*m_env->http, m_env->serviceBaseUrl, m_env->tokenFile, *m_env->clock,
                     [this](const std::string& text) { setLabelText(label_2, text); });
}

}  // namespace kavori
