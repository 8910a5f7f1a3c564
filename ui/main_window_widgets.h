#pragma once

#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>
#include <functional>
#include <string>
#include <vector>

namespace kavori {

// The main window's widgets, one pointer per object name (the object name is the member's name).
// Filled by buildMainWindow; the widgets belong to the window, which lives for the whole run.
struct MainWindowWidgets {
    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QPushButton* pushButton_41 = nullptr;  // the side panel's toggle
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* label = nullptr;    // the announcement (red)
    QLabel* label_2 = nullptr;  // the expiry warning (green)
    QHBoxLayout* horizontalLayout = nullptr;
    QWidget* widget = nullptr;  // the side panel
    QGridLayout* gridLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QPushButton* pushButton_35 = nullptr;  // LOAD TOKEN
    QPushButton* pushButton_38 = nullptr;  // KẾT NỐI SCREENDECK
    QPushButton* pushButton_36 = nullptr;  // NHẬP TOKEN
    QSpacerItem* verticalSpacer = nullptr;
    QPushButton* pushButton_40 = nullptr;  // HỖ TRỢ
    QPushButton* pushButton_39 = nullptr;  // THUÊ THÊM PHONE
    QPushButton* pushButton_37 = nullptr;  // ĐÓNG TOOL
    QWidget* widget_2 = nullptr;           // the table area
    QGridLayout* gridLayout = nullptr;
    QTableWidget* tableWidget = nullptr;  // the device table
    QStatusBar* statusbar = nullptr;
};

// GUI thread. Builds the whole widget tree into `window` (size, looks, icons, table settings),
// keeping a pointer to every widget in `w`. Sets no texts (translateMainWindow does) and connects
// no button.
void buildMainWindow(MainWindowWidgets& w, QMainWindow* window);

// GUI thread. The window title, the six captions, sorting on, the four header texts each with
// its column's width; every text through QCoreApplication::translate with the context
// "MainWindow".
void translateMainWindow(MainWindowWidgets& w, QMainWindow* window);

// A device row's four cells: name, local endpoint, expiry text, status text.
struct DeviceRowTexts {
    std::string name;
    std::string endpoint;
    std::string expiry;
    std::string status;
};

// GUI thread. Puts a new text item into each of the four cells of the (existing) row `row`.
void fillDeviceRow(QTableWidget* table, int row, const DeviceRowTexts& texts);

// GUI thread. Appends `rows` after the last row in one step, in order: sorting is suspended
// while they are filled (a half-filled row could move) and the table re-sorts whole rows once.
// `fill` fills one row (fillDeviceRow, or a caller's own that does the same).
void appendDeviceRows(QTableWidget* table, const std::vector<DeviceRowTexts>& rows,
                      const std::function<void(int row, const DeviceRowTexts&)>& fill);

// GUI thread. The selected rows' "IP" texts, in the order the selection model lists the rows,
// each row's index written as a diagnostic line first; an empty cell gives an empty text.
std::vector<std::string> selectedEndpointTexts(QTableWidget* table);

// GUI thread. Shows `text` in a status label: cut at the window's edge (a label never widens the
// window), whole in its tooltip. Rich text stays rich in the label, with nothing it names loaded
// (inertLabelText); the tooltip shows the text as plain text (plainToolTip).
void showLabelText(QLabel* label, const std::string& text);

}  // namespace kavori
