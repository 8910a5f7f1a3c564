#include <QTimer>
#include <chrono>

#include "app/ui_mainwindow.h"
#include "service/value_text.h"

namespace kavori {
namespace {

// How long the first of a batch of rows waits for others: below what a user can notice.
constexpr auto kRowBatchDelay = std::chrono::milliseconds(50);

}  // namespace

void Ui_MainWindow::AdRow(const std::string& ThietBi, const std::string& IpNoiBo,
                          const nlohmann::json& HetHan, const nlohmann::json& TrangThai,
                          int rowPosition) {
    const std::string cells[] = {ThietBi, IpNoiBo, valueText(HetHan), valueText(TrangThai)};
    for (int column = 0; column < 4; ++column) {
        tableWidget->setItem(rowPosition, column,
                             new QTableWidgetItem(QString::fromStdString(cells[column])));
    }
}

void Ui_MainWindow::threAdRow(const std::string& ThietBi, const std::string& IpNoiBo,
                              const nlohmann::json& HetHan, const nlohmann::json& TrangThai) {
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
    std::vector<WaitingRow> rows;
    {
        std::lock_guard<std::mutex> lock(m_rowsMutex);
        rows.swap(m_waitingRows);
    }
    // With sorting on, each setItem could move a half-filled row; fill the rows unsorted, then
    // let the table re-sort whole rows once.
    const bool sorting = tableWidget->isSortingEnabled();
    tableWidget->setSortingEnabled(false);
    // The batch's empty rows are added after the last row at once (one model change, not one
    // per row), then filled in order.
    int rowPosition = tableWidget->rowCount();
    tableWidget->setRowCount(rowPosition + static_cast<int>(rows.size()));
    for (const WaitingRow& row : rows) {
        AdRow(row.name, row.device, row.expiry, row.status, rowPosition++);
    }
    tableWidget->setSortingEnabled(sorting);
}

}  // namespace kavori
