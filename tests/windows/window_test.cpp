// The window as a Windows program (offscreen platform): built with its images, and LOAD TOKEN
// against kavori-sim through the relay, with ADB\adb.exe's stand-in reaching a real adb server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <fstream>

#include "adb/adb_commands.h"
#include "adb/qt_process_runner.h"
#include "app/real_environment.h"
#include "app/ui_mainwindow.h"
#include "session/environment.h"
#include "tests/windows/wine_rig.h"

namespace kavori {
namespace {

const char kTitle[] = "TORVEL - TOOL KẾT NỐI PHONE THUÊ";

// One window for the whole program; like every controller it lives to the end of the process.
struct Window {
    QMainWindow* main = nullptr;
    Ui_MainWindow* ui = nullptr;
    std::shared_ptr<Environment> env;
};

Window& window() {
    static Window* built = [] {
        static int argc = 1;
        static char name[] = "kavori_windows_window_tests";
        static char* argv[] = {name, nullptr};
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
        // The images are found under the working directory: the build tree's bin/img.
        QDir::setCurrent(QString::fromStdString(testing::windowsPath(KAVORI_BUILD_DIR)));
        auto* w = new Window;
        const std::string folder = QDir::tempPath().toStdString() + "/kavori-window-test";
        QDir().mkpath(QString::fromStdString(folder + "/bin"));
        w->env = makeRealEnvironment(folder);
        w->env->serviceBaseUrl = testing::requiredEnvironment("KAVORI_TEST_SIM_URL");
        w->env->adb.program = testing::windowsPath(KAVORI_ADB_STAND_IN);
        std::ofstream(w->env->tokenFile, std::ios::binary | std::ios::trunc) << "win-two-phones\n";
        const ResolvedAddress own = w->env->resolver->ownAddress();
        if (!own.ok || own.address.rfind("127.", 0) != 0) {
            w->env->resolver =
                std::make_shared<FixedAddressResolver>("127.0.0.1");  // stay on loopback
        }
        w->main = new QMainWindow;
        w->ui = new Ui_MainWindow(w->env);
        w->ui->setupUi(w->main);
        w->main->show();
        return w;
    }();
    return *built;
}

TEST(WindowsWindow, IsBuiltWithItsTitleSizeAndImages) {
    Window& w = window();
    EXPECT_EQ(w.main->windowTitle().toStdString(), kTitle);
    EXPECT_EQ(w.main->size(), QSize(750, 300));
    // icon.ico needs the qico plugin, the toggle's JPEG the qjpeg plugin.
    EXPECT_FALSE(w.main->windowIcon().pixmap(32).isNull()) << "bin/img/icon.ico did not load";
    EXPECT_FALSE(w.ui->pushButton_41->icon().pixmap(32).isNull())
        << "the toggle's JPEG did not load";
    EXPECT_EQ(w.ui->pushButton_35->text().toStdString(), "LOAD TOKEN");
    EXPECT_EQ(w.ui->pushButton_37->text().toStdString(), "ĐÓNG TOOL");
}

TEST(WindowsWindow, LoadTokenRelaysEveryPhoneIntoAdb) {
    Window& w = window();
    QTest::mouseClick(w.ui->pushButton_35, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui->tableWidget->rowCount() == 2; }, 60000))
        << "rows: " << w.ui->tableWidget->rowCount();
    std::vector<std::string> endpoints;
    for (int row = 0; row < 2; ++row) {
        endpoints.push_back(w.ui->tableWidget->item(row, 1)->text().toStdString());
    }
    const AdbCommands adb(makeQtProcessRunner(), w.env->adb.program);
    std::vector<std::string> listed;
    const bool both = QTest::qWaitFor(
        [&] {
            listed = adb.listTcpDevices();
            return std::all_of(endpoints.begin(), endpoints.end(), [&](const std::string& e) {
                return std::find(listed.begin(), listed.end(), e) != listed.end();
            });
        },
        60000);
    EXPECT_TRUE(both) << "relay endpoints " << endpoints[0] << ", " << endpoints[1]
                      << " not both listed as device";
    for (const std::string& endpoint : endpoints) {
        adb.disconnectDevice(endpoint);
    }
}

}  // namespace
}  // namespace kavori
