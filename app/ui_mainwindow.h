#pragma once

#include <QtCore/QVariant>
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
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "device_registry.h"
#include "environment.h"
#include "gui_poster.h"

namespace kavori {

// The window controller. Not a widget: setupUi builds the widgets into a QMainWindow and keeps
// pointers to them. It lives for the whole run (threads it starts hold `this`), so it is never
// destroyed while the process runs.
class Ui_MainWindow {
public:
    // The real environment, from the executable's folder.
    Ui_MainWindow();
    explicit Ui_MainWindow(std::shared_ptr<Environment> environment);
    Ui_MainWindow(const Ui_MainWindow&) = delete;
    Ui_MainWindow& operator=(const Ui_MainWindow&) = delete;

    // GUI thread. Builds the whole widget tree, sets the texts and connects the toggle.
    void setupUi(QMainWindow* MainWindow);
    // GUI thread. Title, captions, sorting, header texts and widths.
    void retranslateUi(QMainWindow* MainWindow);

    // GUI thread only: fills the four cells of the (already inserted) row `rowPosition`.
    void AdRow(const std::string& ThietBi, const std::string& IpNoiBo, const nlohmann::json& HetHan,
               const nlohmann::json& TrangThai, int rowPosition);
    // Any thread: appends one device row on the GUI thread and returns at once.
    void threAdRow(const std::string& ThietBi, const std::string& IpNoiBo,
                   const nlohmann::json& HetHan, const nlohmann::json& TrangThai);

    const Environment& environment() const { return *m_env; }
    // Posts a step to the GUI thread (valid from setupUi on).
    void postToGui(std::function<void()> step) const;

    DeviceRegistry LISTDE;

    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QPushButton* pushButton_41 = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* label = nullptr;
    QLabel* label_2 = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QWidget* widget = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QPushButton* pushButton_35 = nullptr;
    QPushButton* pushButton_38 = nullptr;
    QPushButton* pushButton_36 = nullptr;
    QSpacerItem* verticalSpacer = nullptr;
    QPushButton* pushButton_40 = nullptr;
    QPushButton* pushButton_39 = nullptr;
    QPushButton* pushButton_37 = nullptr;
    QWidget* widget_2 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QTableWidget* tableWidget = nullptr;
    QStatusBar* statusbar = nullptr;

private:
    std::shared_ptr<Environment> m_env;
    std::unique_ptr<GuiPoster> m_gui;  // set by setupUi
};

}  // namespace kavori
