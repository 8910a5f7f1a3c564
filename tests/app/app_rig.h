#pragma once

#include <QApplication>
#include <QMainWindow>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui_mainwindow.h"
#include "manual_clock.h"
#include "session/environment.h"

namespace kavori::testing {

// The application object of a widget test program (offscreen), made once.
QApplication& testApplication();

// A transport for tests that do not talk to a service: nothing ever replies.
class OfflineTransport final : public HttpTransport {
  public:
    HttpReply post(const std::string&, const std::string&) override;
};

// Forwards to another transport and notes, for every request, the name of the thread that sent
// it (load worker, liveness watcher, ...) with its thread id and body.
class RecordingTransport final : public HttpTransport {
  public:
    struct Request {
        std::string threadName;
        unsigned long threadId;
        std::string body;
    };
    explicit RecordingTransport(std::shared_ptr<HttpTransport> inner) : m_inner(std::move(inner)) {}
    HttpReply post(const std::string& url, const std::string& body) override;
    std::vector<Request> requests() const;

  private:
    std::shared_ptr<HttpTransport> m_inner;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;  // guarded by m_mutex
};

// An environment whose every part is harmless until a test replaces it: no service, a manual
// clock, a token file path in a fresh folder (the file is not created), adb = a missing program,
// a kill command that ends nothing, no openers.
std::shared_ptr<Environment> quietEnvironment(std::shared_ptr<ManualClock> clock);
// The fresh folder of a quiet environment (its token file is "<folder>/bin/token.txt").
std::string folderOf(const Environment& env);

// A controller with its window built (setupUi) and shown offscreen. Both live to the end of the
// process, like every controller: its threads hold it.
struct Controller {
    QMainWindow* window = nullptr;
    Ui_MainWindow* ui = nullptr;
};
Controller makeController(std::shared_ptr<Environment> environment);

}  // namespace kavori::testing
