#include "app/ui_mainwindow.h"
#include "service/value_text.h"

namespace kavori {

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
    // few steps, not one re-sort per row.
    if (firstWaiting) {
        postToGui([this] { appendWaitingRows(); });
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
    for (const WaitingRow& row : rows) {
        const int rowPosition = tableWidget->rowCount();
        tableWidget->insertRow(rowPosition);
        AdRow(row.name, row.device, row.expiry, row.status, rowPosition);
    }
    tableWidget->setSortingEnabled(sorting);
}

}  // namespace kavori
