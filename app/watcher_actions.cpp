// The announcement poller and the expiry watcher that setupUi starts.
#include "app/ui_mainwindow.h"
#include "base/threads.h"
#include "watchers/announcement_poller.h"
#include "watchers/expiry_watcher.h"

namespace kavori {

void Ui_MainWindow::setLabelText(QLabel* target, const std::string& text) const {
    postToGui([target, text] {
        // The label is cut at the window's edge (it never widens the window); the tooltip holds
        // the whole text.
        const QString whole = QString::fromStdString(text);
        target->setText(whole);
        target->setToolTip(whole);
    });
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
    runExpiryWatcher(
        *m_env->http, m_env->serviceBaseUrl, [this] { return GetToken(); }, *m_env->clock,
        [this](const std::string& text) { setLabelText(label_2, text); });
}

}  // namespace kavori
