#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <chrono>

#include "cli/end_request.h"

namespace kavori::cli {
namespace {

std::atomic<EndRequest*> g_request{nullptr};

// Runs on a thread the system starts for the event. For the console's close, log-off and
// shut-down, Windows ends the process as soon as this returns (and after 5 s at the latest
// anyway), so it holds until the run has cleaned up.
BOOL WINAPI onConsoleEvent(DWORD event) {
    EndRequest* request = g_request.load();
    if (request == nullptr) {
        return FALSE;
    }
    const char* reason = "console closed";
    switch (event) {
        case CTRL_C_EVENT:
            reason = "Ctrl-C";
            break;
        case CTRL_BREAK_EVENT:
            reason = "Ctrl-Break";
            break;
        case CTRL_LOGOFF_EVENT:
            reason = "log-off";
            break;
        case CTRL_SHUTDOWN_EVENT:
            reason = "shut-down";
            break;
        default:
            break;
    }
    request->request(reason);
    request->waitCleanedUp(std::chrono::seconds(10));
    return TRUE;
}

}  // namespace

bool routeEndSignals(EndRequest& request) {
    g_request.store(&request);
    return ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

}  // namespace kavori::cli
