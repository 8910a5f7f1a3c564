#pragma once

#include <functional>

class QMainWindow;

namespace kavori {

class Ui_MainWindow;

// The whole program: Path, application object, main window, controller, setupUi, show, event
// loop. When the loop returns, standard output is flushed and the process ends with the loop's
// status through std::_Exit (detached workers may still be running; static destruction would race
// them). `afterShow`, when given, runs on the GUI thread right after the window is shown.
[[noreturn]] void runApplication(
    int argc, char* argv[],
    const std::function<void(QMainWindow&, Ui_MainWindow&)>& afterShow = {});

}  // namespace kavori
