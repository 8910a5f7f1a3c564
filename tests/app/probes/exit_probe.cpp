// The real start-up and way out, with detached workers still busy when the window closes.
#include <QMainWindow>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/application.h"
#include "base/diagnostics.h"
#include "base/threads.h"

// Four detached threads print without end while a 10 ms timer waits until each has counted itself
// in, then closes the window, so the way out begins with all of them running.
int main(int argc, char* argv[]) {
    kavori::runApplication(argc, argv, [](QMainWindow& window, kavori::Ui_MainWindow&) {
        // Static because the detached threads and the timer still use it after this callback has
        // returned.
        static std::atomic<int> started{0};
        for (int i = 0; i < 4; ++i) {
            kavori::startDetached("busy", [] {
                started.fetch_add(1);
                for (;;) {
                    kavori::writeDiagnostic("worker still running");
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        auto* closer = new QTimer(&window);
        QObject::connect(closer, &QTimer::timeout, [&window, closer] {
            if (started.load() == 4) {
                closer->stop();
                window.close();
            }
        });
        closer->start(10);
    });
}
