// A large lookup through the whole tool (offscreen window, relay group, adb run queue, a stand-in
// adb that answers at once): the time from the press to the last row and to the last adb connect,
// the GUI thread's CPU time, and the most threads and child processes alive at once. Runs 1,000
// and 3,000 records in one process; the per-record figures of the two show how set-up scales.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "adb/system_process_runner.h"
#include "app/ui_mainwindow.h"
#include "base/diagnostics.h"
#include "session/environment.h"

namespace {

using namespace kavori;
using Clock = std::chrono::steady_clock;

// Answers every lookup with `count` records (their phones need not exist: nothing dials them).
class LookupTransport final : public HttpTransport {
  public:
    explicit LookupTransport(int count) {
        nlohmann::json data = nlohmann::json::array();
        for (int i = 0; i < count; ++i) {
            data.push_back({i, std::to_string(i), "Pixel", "7", "127.0.0.1:9", "2026-12-31", "ON"});
        }
        m_body = nlohmann::json{{"data", data}}.dump();
    }
    HttpReply post(const std::string&, const std::string& body) override {
        HttpReply reply;
        if (body.rfind("t=api-get-maythue&", 0) != 0) {
            reply.error = "offline";
            return reply;
        }
        reply.replied = true;
        reply.status = 200;
        reply.body = m_body;
        return reply;
    }

  private:
    std::string m_body;
};

long threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stol(line.substr(8));
        }
    }
    return 0;
}

long childCount() {
    long count = 0;
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos) {
            char state = 0;
            long parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
                std::to_string(parent) == self) {
                ++count;
            }
        }
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
    return count;
}

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

int connectRuns(const std::string& log) {
    std::ifstream in(log);
    int lines = 0;
    for (std::string line; std::getline(in, line);) {
        lines += line.rfind("connect", 0) == 0 ? 1 : 0;
    }
    return lines;
}

void runOnce(int records) {
    char folderTemplate[] = "/tmp/kavori-bench-XXXXXX";
    const std::string folder = ::mkdtemp(folderTemplate);
    const std::string adb = folder + "/adb";
    std::ofstream(adb) << "#!/bin/sh\necho \"$1\" >>\"${0%/*}/log\"\necho connected\n";
    ::chmod(adb.c_str(), 0755);
    std::ofstream(folder + "/token.txt") << "tok\n";

    auto env = std::make_shared<Environment>();
    env->http = std::make_shared<LookupTransport>(records);
    env->processes = makeSystemProcessRunner();
    env->clock = makeSystemClock();
    env->resolver = std::make_shared<FixedAddressResolver>("127.0.0.1");
    env->tokenFile = folder + "/token.txt";
    env->adb.program = adb;
    env->serviceBaseUrl = "http://127.0.0.1:9/";
    env->killCommand = {"true", {}, {}};
    auto* window = new QMainWindow;  // kept to the end of the process, like every controller
    auto* ui = new Ui_MainWindow(env);
    ui->setupUi(window);
    window->show();
    QApplication::processEvents();

    // Sampled on a thread of its own (the adb log too), so that the GUI thread's CPU time is the
    // tool's alone.
    std::atomic<long> peakThreads{threadCount()};
    std::atomic<long> peakChildren{0};
    std::atomic<bool> sampling{true};
    std::atomic<long long> connectsNs{0};  // press to the last adb connect, seen by the sampler
    const auto start = Clock::now();
    std::thread sampler([&] {
        while (sampling.load()) {
            peakThreads = std::max(peakThreads.load(), threadCount());
            peakChildren = std::max(peakChildren.load(), childCount());
            if (connectsNs.load() == 0 && connectRuns(folder + "/log") == records) {
                connectsNs =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
                        .count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Set-up ends with the last record's "<device>  -  <remote>" line.
    std::atomic<int> relays{0};
    std::atomic<long long> setUpEndNs{0};
    setDiagnosticTap([&](const std::string& line) {
        if (line.find("  -  ") != std::string::npos && ++relays == records) {
            setUpEndNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        }
    });
    const double cpuBefore = threadCpuMs();
    ui->pushButton_35->click();
    double rowsMs = -1;
    double cpuAtRows = 0;
    double connectsMs = -1;
    // The GUI thread idles in its event loop; a timer looks at the progress every 20 ms.
    QEventLoop loop;
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        const double elapsed =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (rowsMs < 0 && ui->tableWidget->rowCount() == records) {
            rowsMs = elapsed;
            cpuAtRows = threadCpuMs() - cpuBefore;
        }
        if (connectsMs < 0 && connectsNs.load() != 0) {
            connectsMs = connectsNs.load() / 1e6;
        }
        if ((rowsMs >= 0 && connectsMs >= 0) || elapsed > 600000) {
            loop.quit();
        }
    });
    progress.start(20);
    loop.exec();
    progress.stop();
    const double cpu = threadCpuMs() - cpuBefore;
    sampling = false;
    sampler.join();
    setDiagnosticTap({});
    std::printf("| %d | %.0f | %.0f | %.0f | %.0f | %.0f | %ld | %ld |\n", records,
                setUpEndNs.load() / 1e6, rowsMs, connectsMs, cpuAtRows, cpu, peakThreads.load(),
                peakChildren.load());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Keep the tool's many diagnostic lines out of the table.
    kavori::setDiagnosticOutput([](std::string_view) {});
    std::printf(
        "| records | press to last relay set up, ms | press to last row, ms | press to last adb "
        "connect, ms | GUI-thread CPU to last row, ms "
        "| GUI-thread CPU to last connect, ms | most threads | most child processes |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const int records : {1000, 3000}) {
        runOnce(records);
    }
    std::_Exit(0);
}
