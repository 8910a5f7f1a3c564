#pragma once

// The window controller. Which button does what:
//
//   button          caption               member          defined in
//   pushButton_41   (toggle image)        (side panel)    app/ui_mainwindow.cpp (setupUi)
//   pushButton_35   LOAD TOKEN            SetWord         app/main_window_members.cpp
//   pushButton_38   KẾT NỐI SCREENDECK    th_for          app/window_actions.cpp
//   pushButton_36   NHẬP TOKEN            Open_Token      app/window_actions.cpp
//   pushButton_40   HỖ TRỢ                Th_Web_Ho_Tro   app/window_actions.cpp
//   pushButton_39   THUÊ THÊM PHONE       Th_Web_Ho_Tro   app/window_actions.cpp
//   pushButton_37   ĐÓNG TOOL             killer          app/window_actions.cpp
//
// The widgets are built by ui/ (buildMainWindow); the main job runs in the session core
// (session/Session), which the members below call into.

#include <QtWidgets/QMainWindow>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/gui_poster.h"
#include "relay/connection_pump.h"
#include "service/lookup_result.h"
#include "session/device_registry.h"
#include "session/environment.h"
#include "session/session.h"
#include "ui/main_window_widgets.h"

namespace kavori {

// Not a widget: setupUi builds the widgets into a QMainWindow and keeps pointers to them (the
// MainWindowWidgets members, one per object name). It lives for the whole run (threads it starts
// hold `this`), so it is never destroyed while the process runs. Creating it starts no thread.
class Ui_MainWindow : public MainWindowWidgets, private SessionEvents {
  private:
    std::shared_ptr<const Environment> m_env;
    Session m_session;  // before LISTDE, which refers to its registry

  public:
    // The real environment, from the executable's folder.
    Ui_MainWindow();
    explicit Ui_MainWindow(std::shared_ptr<const Environment> environment);
    Ui_MainWindow(const Ui_MainWindow&) = delete;
    Ui_MainWindow& operator=(const Ui_MainWindow&) = delete;

    // The session's registry: token -> local endpoints.
    DeviceRegistry& LISTDE;

    // GUI thread. Builds the whole widget tree, starts the announcement poller and the expiry
    // watcher, sets the texts and connects the toggle and the six action buttons.
    void setupUi(QMainWindow* MainWindow);
    // GUI thread. Title, captions, sorting, header texts and widths.
    void retranslateUi(QMainWindow* MainWindow);

    // GUI thread only: fills the four cells of the (already inserted) row `rowPosition`.
    void AdRow(const std::string& ThietBi, const std::string& IpNoiBo, const std::string& HetHan,
               const std::string& TrangThai, int rowPosition);
    // Any thread: appends one device row on the GUI thread and returns at once.
    void threAdRow(const std::string& ThietBi, const std::string& IpNoiBo,
                   const std::string& HetHan, const std::string& TrangThai);

    // "LOAD TOKEN": one press, carried out on the load worker (never the GUI thread): one more
    // liveness watcher, the token file, then per line a lookup and a relay group of its own.
    void SetWord();
    // The token file's lines as read, each with its "\n" (the last may lack one); read afresh
    // every call. Throws TokenFileError (missing, not a regular file, too large, unreadable, not
    // UTF-8).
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
    // Lists the TCP devices (at once, bounded by the listing's deadline) and queues their
    // disconnects.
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

    // Window actions.
    // GUI thread: the selected rows' IP texts, then their connects on a new worker thread.
    void th_for();
    // GUI thread: the selected rows' IP texts in selection order (each row index written first).
    std::vector<std::string> Get_Check_EDIT();
    // adb connect for each text in order, each awaited; blocks.
    void forrwws(const std::vector<std::string>& checked_list);
    // Starts open_file_Token on a new worker thread and returns.
    void Open_Token();
    // Asks the system to open the token file; waits only for the hand-over.
    void open_file_Token();
    // Starts Web_Open(VendorPageUrl) on a new worker thread and returns.
    void Th_Web_Ho_Tro();
    void Web_Open(const std::string& Url);
    // Starts closeTool on a thread of its own and returns; where no thread can be started, runs
    // closeTool on the calling (GUI) thread instead, so that the close still happens.
    void killer();
    // The close action's steps (Session::close): returns only when the tool survived them.
    void closeTool();

    // Runs `step` on the load worker once every press handed to it so far has been carried out
    // (for tests that must know a press is over). Returns at once.
    void afterPendingPresses(std::function<void()> step);
    // Posts a step to the GUI thread (valid from setupUi on).
    void postToGui(std::function<void()> step) const;

  private:
    // What the session reports, handed to the GUI thread.
    void rowAdded(const DeviceRow& row) override;
    void announcementChanged(const std::string& text) override;
    void expiryWarning(const std::string& text) override;

    // GUI thread: appends every row that threAdRow has handed over, in order, as one step.
    void appendWaitingRows();
    void setLabelText(QLabel* target, const std::string& text) const;

    std::unique_ptr<GuiPoster> m_gui;  // set by setupUi
    std::mutex m_rowsMutex;
    std::vector<DeviceRowTexts> m_waitingRows;  // guarded by m_rowsMutex
};

}  // namespace kavori
