// The device table's rows, the selection's endpoints and the status labels.
#include "base/diagnostics.h"
#include "ui/inert_rich_text.h"
#include "ui/main_window_widgets.h"

namespace kavori {

void fillDeviceRow(QTableWidget* table, int row, const DeviceRowTexts& texts) {
    const std::string* cells[] = {&texts.name, &texts.endpoint, &texts.expiry, &texts.status};
    for (int column = 0; column < 4; ++column) {
        table->setItem(row, column, new QTableWidgetItem(QString::fromStdString(*cells[column])));
    }
}

void appendDeviceRows(QTableWidget* table, const std::vector<DeviceRowTexts>& rows,
                      const std::function<void(int row, const DeviceRowTexts&)>& fill) {
    // With sorting on, each setItem could move a half-filled row; fill the rows unsorted, then
    // let the table re-sort whole rows once.
    const bool sorting = table->isSortingEnabled();
    table->setSortingEnabled(false);
    // The empty rows are added after the last row at once (one model change, not one per row),
    // then filled in order.
    int row = table->rowCount();
    table->setRowCount(row + static_cast<int>(rows.size()));
    for (const DeviceRowTexts& texts : rows) {
        fill(row++, texts);
    }
    table->setSortingEnabled(sorting);
}

std::vector<std::string> selectedEndpointTexts(QTableWidget* table) {
    std::vector<std::string> texts;
    for (const QModelIndex& index : table->selectionModel()->selectedRows()) {
        writeDiagnostic(std::to_string(index.row()));
        const QTableWidgetItem* item = table->item(index.row(), 1);
        texts.push_back(item != nullptr ? item->text().toStdString() : std::string());
    }
    return texts;
}

void showLabelText(QLabel* label, const std::string& text) {
    const QString whole = QString::fromStdString(text);
    label->setText(inertLabelText(whole));
    label->setToolTip(plainToolTip(whole));
}

}  // namespace kavori
