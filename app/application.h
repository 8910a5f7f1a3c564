#pragma once

#include <functional>

class QMainWindow;

namespace kavori {

class Ui_MainWindow;
struct Environment;

// The whole program: Path, application object, main window, controller, setupUi, show, event
// loop. The loop ends when the window is closed or a termination signal arrives. The way out
// then: the controller's children are ended (a bounded wait, children still being started
// included), the queued diagnostics get about a second to reach standard output, and the process
// ends with the loop's status through std::_Exit, whatever is still blocked (detached workers may
// still be running; static destruction would race them). `afterShow`, when given, runs on the GUI
// thread right after the window is shown; `adjustEnvironment`, when given, may change the real
// environment before the controller gets it (test programs only).
[[noreturn]] void runApplication(
    int argc, char* argv[], const std::function<void(QMainWindow&, Ui_MainWindow&)>& afterShow = {},
    const std::function<void(Environment&)>& adjustEnvironment = {});

}  // namespace kavori
