// The controller's window work: building and wiring the window, its texts, the device rows and
// the labels that the session's reports reach.
#include "app/ui_mainwindow.h"

#include <QTimer>
#include <chrono>

#include "app/real_environment.h"
#include "base/program_path.h"

namespace kavori {
namespace {

// How long the first of a batch of rows waits for others: below what a user can notice.
constexpr auto kRowBatchDelay = std::chrono::milliseconds(50);

}  // namespace

Ui_MainWindow::Ui_MainWindow() : Ui_MainWindow(makeRealEnvironment(executableDirectory())) {}

Ui_MainWindow::Ui_MainWindow(std::shared_ptr<const Environment> environment)
    : m_env(std::move(environment)), m_session(m_env, *this), LISTDE(m_session.registry()) {}

void Ui_MainWindow::setupUi(QMainWindow* MainWindow) {
    buildMainWindow(*this, MainWindow);
    m_gui = std::make_unique<GuiPoster>(MainWindow);

    Th_CheckTB();
    Th_ChecksOnGAU();

    retranslateUi(MainWindow);

    QObject::connect(pushButton_41, &QPushButton::clicked, widget, &QWidget::setVisible);
    // The click only hands the press to the load worker, which carries presses out in order.
    QObject::connect(pushButton_35, &QPushButton::clicked, [this] { m_session.pressLoad(); });
    QObject::connect(pushButton_38, &QPushButton::clicked, [this] { th_for(); });
    QObject::connect(pushButton_36, &QPushButton::clicked, [this] { Open_Token(); });
    QObject::connect(pushButton_40, &QPushButton::clicked, [this] { Th_Web_Ho_Tro(); });
    QObject::connect(pushButton_39, &QPushButton::clicked, [this] { Th_Web_Ho_Tro(); });
    QObject::connect(pushButton_37, &QPushButton::clicked, [this] { killer(); });
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow) {
    translateMainWindow(*this, MainWindow);
}

void Ui_MainWindow::postToGui(std::function<void()> step) const {
    m_gui->post(std::move(step));
}

void Ui_MainWindow::AdRow(const std::string& ThietBi, const std::string& IpNoiBo,
                          const std::string& HetHan, const std::string& TrangThai,
                          int rowPosition) {
    fillDeviceRow(tableWidget, rowPosition, {ThietBi, IpNoiBo, HetHan, TrangThai});
}

void Ui_MainWindow::threAdRow(const std::string& ThietBi, const std::string& IpNoiBo,
                              const std::string& HetHan, const std::string& TrangThai) {
    bool firstWaiting = false;
    {
        std::lock_guard<std::mutex> lock(m_rowsMutex);
        firstWaiting = m_waitingRows.empty();
        m_waitingRows.push_back({ThietBi, IpNoiBo, HetHan, TrangThai});
    }
    // One GUI step takes every row that waits by then: a group of thousands of phones costs a
    // few steps, not one re-sort per row. The step comes a moment later, so that rows set up
    // meanwhile join the same batch.
    if (firstWaiting) {
        postToGui([this] {
            QTimer::singleShot(kRowBatchDelay, tableWidget, [this] { appendWaitingRows(); });
        });
    }
}

void Ui_MainWindow::appendWaitingRows() {
    std::vector<DeviceRowTexts> rows;
    {
        std::lock_guard<std::mutex> lock(m_rowsMutex);
        rows.swap(m_waitingRows);
    }
    appendDeviceRows(tableWidget, rows, [this](int row, const DeviceRowTexts& texts) {
        AdRow(texts.name, texts.endpoint, texts.expiry, texts.status, row);
    });
}

void Ui_MainWindow::setLabelText(QLabel* target, const std::string& text) const {
    postToGui([target, text] { showLabelText(target, text); });
}

void Ui_MainWindow::rowAdded(const DeviceRow& row) {
    threAdRow(row.name, row.endpoint, row.expiry, row.status);
}

void Ui_MainWindow::announcementChanged(const std::string& text) {
    setLabelText(label, text);
}

void Ui_MainWindow::expiryWarning(const std::string& text) {
    setLabelText(label_2, text);
}

}  // namespace kavori
