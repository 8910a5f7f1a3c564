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
    postToGui([this, ThietBi, IpNoiBo, HetHan, TrangThai] {
        // With sorting on, each setItem could move the half-filled row; fill it unsorted, then
        // let the table re-sort whole rows.
        const bool sorting = tableWidget->isSortingEnabled();
        tableWidget->setSortingEnabled(false);
        const int rowPosition = tableWidget->rowCount();
        tableWidget->insertRow(rowPosition);
        AdRow(ThietBi, IpNoiBo, HetHan, TrangThai, rowPosition);
        tableWidget->setSortingEnabled(sorting);
    });
}

}  // namespace kavori
