// The real start-up and way out, driven line by line through standard input, with replies on
// standard error (standard output carries the diagnostics, which a test may leave unread).
// Settings come from the environment of this test program (the tool itself has none):
//   KAVORI_PROBE_SERVICE  service base URL         KAVORI_PROBE_TOKEN_FILE  token file
//   KAVORI_PROBE_ADB      adb program              KAVORI_PROBE_ADB_NAME    adb's image name
//   KAVORI_PROBE_TOOL_NAME the image name the close action ends (this probe's own: it ends)
//   KAVORI_PROBE_DEADLINE_MS  every child deadline
//   KAVORI_PROBE_ADB_DEVICE_LIMIT  the most devices in adb (optional; the fake adb holds any
//   number)
// Commands: "load" (press LOAD TOKEN), "rows" (answers "rows N"), "reconnect" (select every row,
// press KẾT NỐI SCREENDECK), "close" (close the window), "killer" (press ĐÓNG TOOL).
#include <unistd.h>

#include <QCoreApplication>
#include <QMainWindow>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "app/application.h"
#include "app/ui_mainwindow.h"
#include "session/environment.h"

namespace {

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void reply(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(2, line.data(), line.size());
}

void handle(const std::string& command, QMainWindow& window, kavori::Ui_MainWindow& ui) {
    if (command == "load") {
        ui.pushButton_35->click();
    } else if (command == "rows") {
        reply("rows " + std::to_string(ui.tableWidget->rowCount()));
        return;
    } else if (command == "reconnect") {
        ui.tableWidget->selectAll();
        ui.pushButton_38->click();
    } else if (command == "close") {
        window.close();
    } else if (command == "killer") {
        ui.pushButton_37->click();
    }
    reply("ok " + command);
}

}  // namespace

int main(int argc, char* argv[]) {
    kavori::runApplication(
        argc, argv,
        [](QMainWindow& window, kavori::Ui_MainWindow& ui) {
            auto* input = new QSocketNotifier(0, QSocketNotifier::Read, &window);
            QObject::connect(input, &QSocketNotifier::activated, [&window, &ui, input] {
                static std::string pending;
                char bytes[256];
                const ssize_t got = ::read(0, bytes, sizeof bytes);
                if (got <= 0) {
                    input->setEnabled(false);
                    return;
                }
                pending.append(bytes, static_cast<std::size_t>(got));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    const std::string command = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    handle(command, window, ui);
                }
            });
        },
        [](kavori::Environment& env) {
            env.serviceBaseUrl = setting("KAVORI_PROBE_SERVICE");
            env.tokenFile = setting("KAVORI_PROBE_TOKEN_FILE");
            env.adb.program = setting("KAVORI_PROBE_ADB");
            env.adbImageName = setting("KAVORI_PROBE_ADB_NAME");
            env.toolImageName = setting("KAVORI_PROBE_TOOL_NAME");
            env.resolver = std::make_shared<kavori::FixedAddressResolver>("127.0.0.1");
            const std::chrono::milliseconds deadline(
                std::atol(setting("KAVORI_PROBE_DEADLINE_MS").c_str()));
            env.childDeadlines = {deadline, deadline, deadline, deadline, deadline};
            if (const char* limit = std::getenv("KAVORI_PROBE_ADB_DEVICE_LIMIT")) {
                env.adb.deviceLimit = std::atoi(limit);
                // The stand-in lists nothing to measure: the listing's size cannot stop it.
                env.adb.listingBytes = std::numeric_limits<std::size_t>::max();
            }
        });
}
