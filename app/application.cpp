#include "app/application.h"

#include <QApplication>
#include <QMainWindow>
#include <cstdio>
#include <cstdlib>

#include "app/program_path.h"
#include "app/ui_mainwindow.h"
#include "base/resource_limits.h"

namespace kavori {

void runApplication(int argc, char* argv[],
                    const std::function<void(QMainWindow&, Ui_MainWindow&)>& afterShow) {
    const std::string programDirectory = executableDirectory();
    raiseOpenFileLimit();
    auto* app = new QApplication(argc, argv);
    auto* mainWindow = new QMainWindow;
    // Threads started by the controller hold it until the process ends: it is never destroyed.
    auto* controller = new Ui_MainWindow(makeRealEnvironment(programDirectory));
    controller->setupUi(mainWindow);
    mainWindow->show();
    if (afterShow) {
        afterShow(*mainWindow, *controller);
    }
    const int status = app->exec();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace kavori
