#pragma once

#include <QtCore/QVariant>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/device_registry.h"
#include "app/environment.h"
#include "app/gui_poster.h"
#include "base/serial_worker.h"
#include "relay/connection_pump.h"
#include "service/lookup_result.h"

namespace kavori {

// The window controller. Not a widget: setupUi builds the widgets into a QMainWindow and keeps
// pointers to them. It lives for the whole run (threads it starts hold `this`), so it is never
// destroyed while the process runs.
class Ui_MainWindow {
  public:
    // The real environment, from the executable's folder.
    Ui_MainWindow();
    explicit Ui_MainWindow(std::shared_ptr<Environment> environment);
    Ui_MainWindow(const Ui_MainWindow&) = delete;
    Ui_MainWindow& operator=(const Ui_MainWindow&) = delete;

    // GUI thread. Builds the whole widget tree, starts the announcement poller and the expiry
    // watcher, sets the texts and connects the toggle and the six action buttons.
    void setupUi(QMainWindow* MainWindow);
    // GUI thread. Title, captions, sorting, header texts and widths.
    void retranslateUi(QMainWindow* MainWindow);

    // GUI thread only: fills the four cells of the (already inserted) row `rowPosition`.
    void AdRow(const std::string& ThietBi, const std::string& IpNoiBo, const nlohmann::json& HetHan,
               const nlohmann::json& TrangThai, int rowPosition);
    // Any thread: appends one device row on the GUI thread and returns at once.
    void threAdRow(const std::string& ThietBi, const std::string& IpNoiBo,
                   const nlohmann::json& HetHan, const nlohmann::json& TrangThai);

    // "LOAD TOKEN": one press, carried out on the load worker (never the GUI thread): one more
    // liveness watcher, the token file, then per line a lookup and a relay group of its own.
    void SetWord();
    // The token file's lines, each with its "\n" (the last may lack one); read afresh every call.
    // Throws TokenFileError when the file is missing, unreadable or not UTF-8.
    std::vector<std::string> GetToken();
    // The rented-phones lookup of `token`; blocks until the exchange is over; never throws.
    LookupResult Get_Data_thuephone(const std::string& token);

    // One relay group for a lookup result; blocks for as long as the group is served. Takes the
    // result over and lets its reply document go once the records are read from it.
    void start_proxy(LookupResult remote_hosts, const std::string& token);
    int find_free_port();
    // One accepted connection joined to the phone's endpoint; returns once its pumps run.
    void handle_client(Socket client_socket, const std::string& remote_host, int remote_port);
    // One direction of a joined pair, until either side ends.
    void forward_data(const Socket& source, const Socket& destination, PumpPair& pair);

    // adb, each through a hidden child process that the caller waits for.
    void Connect_Device(const std::string& device);
    void Disconnect_Device(const std::string& device);
    // Throws AdbListingError when adb's output is not ASCII.
    std::vector<std::string> get_list_devices_TCP();
    // Lists the TCP devices (bounded by the listing's deadline) and queues their disconnects.
    void DisAllDevice();
    // Queues an adb connect and returns at once (relay groups).
    void queueConnect(const std::string& device);

    // Watchers: each Th_ member starts its loop on a new thread and returns.
    void Th_CheckTB();
    [[noreturn]] void CheckTBNB();
    void Th_ChecksOnGAU();
    void CheckSTT();
    void Th_CheckliveToken();
    [[noreturn]] void CheckliveToken();

    // Window actions (GUI thread).
    void th_for();
    std::vector<std::string> Get_Check_EDIT();
    void forrwws(const std::vector<std::string>& checked_list);
    void Open_Token();
    void open_file_Token();
    void Th_Web_Ho_Tro();
    void Web_Open(const std::string& Url);
    // Starts the close action's steps on a thread of their own (closeTool) and returns.
    void killer();
    // The close action's steps, in order: disconnect all (listing bounded by its deadline, the
    // disconnects queued), no more adb connects, end adb, end the tool. Blocks until the kill
    // commands have ended (each bounded by its deadline); returns only when the tool survived.
    void closeTool();

    const Environment& environment() const { return *m_env; }
    // Runs `step` on the load worker once every press handed to it so far has been carried out
    // (for tests that must know a press is over). Returns at once.
    void afterPendingPresses(std::function<void()> step) { m_loadWorker.submit(std::move(step)); }
    // Posts a step to the GUI thread (valid from setupUi on).
    void postToGui(std::function<void()> step) const;

    DeviceRegistry LISTDE;

    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QPushButton* pushButton_41 = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* label = nullptr;
    QLabel* label_2 = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QWidget* widget = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QPushButton* pushButton_35 = nullptr;
    QPushButton* pushButton_38 = nullptr;
    QPushButton* pushButton_36 = nullptr;
    QSpacerItem* verticalSpacer = nullptr;
    QPushButton* pushButton_40 = nullptr;
    QPushButton* pushButton_39 = nullptr;
    QPushButton* pushButton_37 = nullptr;
    QWidget* widget_2 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QTableWidget* tableWidget = nullptr;
    QStatusBar* statusbar = nullptr;

  private:
    struct WaitingRow {
        std::string name;
        std::string device;
        nlohmann::json expiry;
        nlohmann::json status;
    };
    // GUI thread: appends every row that threAdRow has handed over, in order, as one step.
    void appendWaitingRows();
    void setLabelText(QLabel* target, const std::string& text) const;

    std::shared_ptr<Environment> m_env;
    std::unique_ptr<GuiPoster> m_gui;  // set by setupUi
    SerialWorker m_loadWorker{"load-worker"};
    std::mutex m_rowsMutex;
    std::vector<WaitingRow> m_waitingRows;  // guarded by m_rowsMutex
};

}  // namespace kavori
