#include "app/application.h"

#include <QApplication>
#include <QMainWindow>
#include <chrono>
#include <cstdlib>

#include "app/real_environment.h"
#include "app/termination_signal.h"
#include "app/ui_mainwindow.h"
#include "base/diagnostics.h"
#include "base/program_path.h"
#include "base/resource_limits.h"

namespace kavori {
namespace {

// Children still being started get this long to hand over their pid before all are killed.
constexpr auto kEndChildrenBound = std::chrono::milliseconds(2000);
// Standard output may be a pipe nobody reads: what is queued gets this long, then the process
// ends regardless.
constexpr auto kDrainDiagnosticsBound = std::chrono::milliseconds(1000);

}  // namespace

void runApplication(int argc, char* argv[],
                    const std::function<void(QMainWindow&, Ui_MainWindow&)>& afterShow,
                    const std::function<void(Environment&)>& adjustEnvironment) {
    prepareProcessLimits();  // while this is the only thread
    std::string programDirectory = executableDirectory();
    auto* app = new QApplication(argc, argv);
    if (programDirectory.empty()) {
        // The executable could not be read (no /proc, say): Qt's own idea of the program's folder
        // (from argv[0] where nothing better is known), rather than a token file at "/bin".
        programDirectory = QCoreApplication::applicationDirPath().toStdString();
        writeDiagnostic(
            "The program's own folder could not be read; its token file is looked for "
            "under " +
            programDirectory + ", the folder Qt names for it");
    }
    quitEventLoopOnTerminationSignals();
    auto* mainWindow = new QMainWindow;
    auto environment = makeRealEnvironment(programDirectory);
    if (adjustEnvironment) {
        adjustEnvironment(*environment);
    }
    // Threads started by the controller hold it until the process ends: it is never destroyed.
    auto* controller = new Ui_MainWindow(environment);
    controller->setupUi(mainWindow);
    mainWindow->show();
    if (afterShow) {
        afterShow(*mainWindow, *controller);
    }
    const int status = app->exec();
    // No child may outlive the tool: a child forked but not yet exec'd holds a copy of every
    // relay listener, and the kernel would go on accepting connections for it.
    environment->processes->shutDown(kEndChildrenBound);
    drainDiagnostics(kDrainDiagnosticsBound);
    std::_Exit(status);
}

}  // namespace kavori
