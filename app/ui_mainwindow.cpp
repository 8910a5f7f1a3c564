#include "app/ui_mainwindow.h"

#include "app/program_path.h"

namespace kavori {

Ui_MainWindow::Ui_MainWindow() : Ui_MainWindow(makeRealEnvironment(executableDirectory())) {}

Ui_MainWindow::Ui_MainWindow(std::shared_ptr<Environment> environment)
    : m_env(std::move(environment)) {}

void Ui_MainWindow::postToGui(std::function<void()> step) const {
    m_gui->post(std::move(step));
}

}  // namespace kavori
