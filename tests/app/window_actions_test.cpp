// The side panel's actions: reconnect, open the token file, the vendor page, close the tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "adb/process_killer.h"
#include "app/desktop_opener.h"
#include "app_rig.h"
#include "diagnostic_capture.h"
#include "fake_program.h"

namespace kavori {
namespace {

using testing::Controller;
using testing::FakeProgram;
using Runs = std::vector<std::vector<std::string>>;

struct Rig {
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<Environment> env = testing::quietEnvironment(clock);
    FakeProgram* adb = nullptr;
    Controller c;

    Rig() {
        adb = new FakeProgram(testing::folderOf(*env) + "/ADB", "adb");
        env->adb.program = adb->path();
    }
    void build() { c = testing::makeController(env); }
    void addRows(int count) {
        for (int i = 0; i < count; ++i) {
            c.ui->threAdRow("phone-" + std::to_string(i), "127.0.0.1:" + std::to_string(7000 + i),
                            "2026-12-31", "ON");
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->tableWidget->rowCount() == count; }));
        c.ui->tableWidget->sortByColumn(0, Qt::AscendingOrder);
    }
    void clickRow(int row) {
        QTableWidget* t = c.ui->tableWidget;
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {},
                          t->visualItemRect(t->item(row, 0)).center());
    }
};

// The clicks on 2, 0, 1 and 1 leave rows 2 and 0 selected, in that order. The runs are compared
// unsorted, so the order counts as well as the text. Row 0's emptied endpoint must still reach adb
// as an empty argument and not be skipped.
TEST(Reconnect, ConnectsEverySelectedRowsTextInSelectionOrderEditedOnesAsEdited) {
    Rig rig;
    rig.build();
    rig.addRows(3);
    QTableWidget* t = rig.c.ui->tableWidget;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.c.window));
    rig.clickRow(2);
    rig.clickRow(0);
    rig.clickRow(1);
    rig.clickRow(1);                       // deselected again
    t->item(0, 1)->setText("");            // edited to empty
    t->item(2, 1)->setText("10.0.0.9:7");  // edited to another endpoint
    testing::DiagnosticCapture diagnostics;
    QTest::mouseClick(rig.c.ui->pushButton_38, Qt::LeftButton);
    ASSERT_TRUE(rig.adb->waitForRuns(2));
    EXPECT_EQ(rig.adb->runs(), (Runs{{"connect", "10.0.0.9:7"}, {"connect", ""}}));
    // Each collected row's index is written, in the same order.
    const auto lines = diagnostics.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2");
    EXPECT_EQ(lines[1], "0");
}

TEST(Reconnect, NoSelectionRunsNoAdbAndTwoClicksRunSideBySide) {
    Rig rig;
    // Held connects stay running until release(), so the second press has to start its run while
    // the first is unfinished.
    rig.adb->holdRunsOf("connect");
    rig.build();
    rig.addRows(2);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.c.window));
    QTest::mouseClick(rig.c.ui->pushButton_38, Qt::LeftButton);  // nothing selected
    rig.clickRow(0);
    QTest::mouseClick(rig.c.ui->pushButton_38, Qt::LeftButton);  // {row 0}
    // This second click deselects row 0, so the last press collects row 1 alone.
    rig.clickRow(0);
    rig.clickRow(1);
    QTest::mouseClick(rig.c.ui->pushButton_38, Qt::LeftButton);  // {row 1}
    // Both workers are inside adb at once: the first is held, so the second runs beside it.
    ASSERT_TRUE(rig.adb->waitForRuns(2));
    rig.adb->release();
    Runs runs = rig.adb->runs();
    // Two workers may record their runs in either order, so only the set of runs is compared.
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (Runs{{"connect", "127.0.0.1:7000"}, {"connect", "127.0.0.1:7001"}}));
}

TEST(Opening, TokenFileAndVendorPageGoToTheOpenerAsOneArgumentEach) {
    Rig rig;
    std::mutex mutex;
    std::vector<std::string> documents, urls;  // guarded by mutex
    // Both replacements lock the mutex because they may be called from a thread other than the
    // test's.
    rig.env->openDocument = [&](const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        documents.push_back(path);
    };
    rig.env->openUrl = [&](const std::string& url) {
        std::lock_guard<std::mutex> lock(mutex);
        urls.push_back(url);
    };
    rig.build();
    QTest::mouseClick(rig.c.ui->pushButton_36, Qt::LeftButton);
    QTest::mouseClick(rig.c.ui->pushButton_40, Qt::LeftButton);
    QTest::mouseClick(rig.c.ui->pushButton_39, Qt::LeftButton);
    // Three presses must give one document and two URLs. Waiting for all of them also keeps the
    // captured locals alive until the calls have come in.
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return documents.size() == 1 && urls.size() == 2;
    }));
    EXPECT_EQ(documents[0], testing::folderOf(*rig.env) + "/bin/token.txt");
    EXPECT_EQ(urls, (std::vector<std::string>{rig.env->vendorPageUrl, rig.env->vendorPageUrl}));
}

TEST(Opening, TheSystemOpenerHandsPathsToXdgOpenUnsplit) {
    const std::string folder = testing::makeTempFolder("kavori-xdg-");
    FakeProgram xdgOpen(folder, "xdg-open");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    // The fake's folder goes first, so the lookup finds it before any installed xdg-open.
    setenv("PATH", (folder + ":" + path).c_str(), 1);
    // Spaces, quotes, a semicolon, $(x) and an ampersand would all be changed or split by a shell,
    // so an unchanged single argument shows that none came between.
    const std::string tricky = folder + "/my tokens/it's \"the\" file;$(x)&.txt";
    openDocumentWithSystem(tricky);
    openUrlWithSystem("http://127.0.0.1:8787/?a=1&b=2 3");
    ASSERT_TRUE(xdgOpen.waitForRuns(2));
    // The old PATH comes back only after both runs are recorded, since an opener may look the
    // program up after its call has returned.
    setenv("PATH", path.c_str(), 1);
    Runs runs = xdgOpen.runs();
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (Runs{{tricky}, {"http://127.0.0.1:8787/?a=1&b=2 3"}}));
}

// Adds a recording kill command, so that closing the tool can be followed to its last step without
// ending the test process.
struct CloseRig : Rig {
    FakeProgram* kill = nullptr;
    CloseRig() {
        kill = new FakeProgram(testing::folderOf(*env) + "/kill", "taskkill");
        // The image name goes between the two word lists, which gives "/IM adb.exe /F" for adb.
        env->killCommand = {kill->path(), {"/IM"}, {"/F"}};
        env->toolImageName = "kavori.exe";
        env->adbImageName = "adb.exe";
    }
};

TEST(Close, ListsThenDisconnectsEveryDeviceThenEndsAdbThenTheTool) {
    CloseRig rig;
    rig.adb->setOutput("devices",
                       "List of devices attached\n127.0.0.1:7000\tdevice\nemulator-5554\tdevice\n"
                       "127.0.0.1:7001\tdevice\n\n");
    rig.adb->holdRunsOf("disconnect");  // the disconnects run beside the kills
    rig.kill->holdRunsOf("/IM");        // until both disconnects have started
    rig.build();
    testing::DiagnosticCapture capture;
    QTest::mouseClick(rig.c.ui->pushButton_37, Qt::LeftButton);  // returns: the kills are fakes
    // Three runs are one "devices" and two "disconnect". The disconnects stay held after this, so
    // the kills must not wait for them to finish.
    ASSERT_TRUE(rig.adb->waitForRuns(3));
    rig.kill->release();
    ASSERT_TRUE(rig.kill->waitForRuns(2));
    EXPECT_EQ(rig.kill->runs(), (Runs{{"/IM", "adb.exe", "/F"}, {"/IM", "kavori.exe", "/F"}}));
    Runs adbRuns = rig.adb->runs();
    EXPECT_EQ(adbRuns[0], (std::vector<std::string>{"devices"}));
    // The listing must come first, so it stays out of the sort; the disconnects have no fixed
    // order between them.
    std::sort(adbRuns.begin() + 1, adbRuns.end());
    EXPECT_EQ(Runs(adbRuns.begin() + 1, adbRuns.end()),
              (Runs{{"disconnect", "127.0.0.1:7000"}, {"disconnect", "127.0.0.1:7001"}}));
    // The fake kill ends nothing: the tool is still here and says so.
    EXPECT_TRUE(capture.waitFor([](const std::string& line) {
        return line == "ĐÓNG TOOL: the tool could not end itself";
    }));
}

// The bytes after "device" make the listing fail. No disconnect may then run, not even for the
// endpoint on that line, but both kills still follow in their usual order.
TEST(Close, AFailingListingStillEndsAdbAndTheTool) {
    CloseRig rig;
    rig.adb->setOutput("devices",
                       "List of devices attached\n127.0.0.1:7000\tdevice \xe2\x9c\x93\n\n");
    rig.build();
    QTest::mouseClick(rig.c.ui->pushButton_37, Qt::LeftButton);
    ASSERT_TRUE(rig.kill->waitForRuns(2));
    EXPECT_EQ(rig.kill->runs(), (Runs{{"/IM", "adb.exe", "/F"}, {"/IM", "kavori.exe", "/F"}}));
    EXPECT_EQ(rig.adb->runs(), (Runs{{"devices"}}));
}

// The real kill command, aimed at throw-away processes with names of their own.
TEST(Close, EndsEveryProcessWithTheToolsImageNameAndLeavesTheTestRunning) {
    CloseRig rig;
    rig.env->killCommand = defaultKillCommand();
    const std::string folder = testing::makeTempFolder("kavori-kill-");
    // The process id keeps the names apart from other processes. With at most five digits the name
    // has 11 characters, within the 15 that Linux keeps in /proc/<pid>/comm.
    const std::string toolName = "kvtool" + std::to_string(getpid() % 100000);
    const std::string adbName = "kvadb" + std::to_string(getpid() % 100000);
    rig.env->toolImageName = toolName;
    rig.env->adbImageName = adbName;
    pid_t victims[3];
    // Two victims share the tool's name, to show that every match is ended and not just the first.
    const std::string names[3] = {toolName, toolName, adbName};
    for (int i = 0; i < 3; ++i) {
        const std::string copy = folder + "/" + names[i];
        std::system(("cp /bin/sleep '" + copy + "'").c_str());
        victims[i] = fork();
        if (victims[i] == 0) {
            execl(copy.c_str(), names[i].c_str(), "300", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit ends the child without running the exit handlers
            // it inherited from the test.
            _exit(127);
        }
    }
    pid_t bystander = fork();
    if (bystander == 0) {
        execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Each victim carries its name only once it has exec'd.
    for (int i = 0; i < 3; ++i) {
        // Until its exec, a forked child still carries the test's own process name, so a kill by
        // name would miss it.
        ASSERT_TRUE(testing::eventually([&] {
            std::ifstream comm("/proc/" + std::to_string(victims[i]) + "/comm");
            std::string name;
            std::getline(comm, name);
            return name == names[i];
        }));
    }
    rig.build();
    QTest::mouseClick(rig.c.ui->pushButton_37, Qt::LeftButton);  // its steps run on a worker
    for (pid_t victim : victims) {
        int status = 0;
        pid_t ended = -1;
        do {  // the worker's own children end meanwhile: SIGCHLD may interrupt the wait
            ended = waitpid(victim, &status, 0);
        } while (ended < 0 && errno == EINTR);
        if (ended != victim) {
            for (pid_t other : victims) {
                kill(other, SIGKILL);  // none may outlive the test, holding its output
            }
        }
        ASSERT_EQ(ended, victim);
        // A victim that is not killed ends by itself after its 300 seconds of sleep, and waitpid
        // then returns normally; this check tells the two endings apart.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    int status = 0;
    // With WNOHANG, 0 means that the child exists and has not ended. It is then killed and reaped
    // here.
    EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "a process of another name was ended";
    kill(bystander, SIGKILL);
    waitpid(bystander, &status, 0);
}

}  // namespace
}  // namespace kavori
