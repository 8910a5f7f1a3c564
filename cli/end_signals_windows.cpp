#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <chrono>

#include "base/diagnostics.h"
#include "base/threads.h"
#include "cli/end_request.h"

namespace kavori::cli {
namespace {

std::atomic<EndRequest*> g_request{nullptr};

// How long a log-off, shut-down or closing console may wait for the clean-up: Windows ends the
// process when the handler returns, and after its own time-out (5 s for console events) anyway.
constexpr auto kHoldForCleanUp = std::chrono::seconds(10);

// Asks the end and holds the calling thread until the run has cleaned up (or the hold's bound).
// Cleaned up, the program ends itself at once with its own status; the hold lasts a moment more,
// so that Windows, which ends the process as the handler returns from some events, does not end
// it first with another.
void endAndHold(const char* reason) {
    if (EndRequest* request = g_request.load()) {
        request->request(reason);
        if (request->waitCleanedUp(kHoldForCleanUp)) {
            ::Sleep(2000);
        }
    }
}

// The hidden top-level window's messages. A console program that loads USER32.dll (Qt5Core does)
// gets no console event for log-off or shut-down; only a top-level window of its own sees them,
// as WM_QUERYENDSESSION (may the session end? yes: the end starts now) and WM_ENDSESSION (it
// ends: held until the clean-up is done, since Windows ends the process once this returns).
LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const char* reason = (lParam & ENDSESSION_LOGOFF) != 0 ? "log-off" : "shut-down";
    switch (message) {
        case WM_QUERYENDSESSION:
            if (EndRequest* request = g_request.load()) {
                request->request(reason);
            }
            return TRUE;
        case WM_ENDSESSION:
            if (wParam != FALSE) {
                endAndHold(reason);
            }
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// A top-level window that is never shown (not a message-only window: those get no broadcasts),
// and its message loop, on a thread of its own for the rest of the process.
void runSessionWindow() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = onWindowMessage;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"kavori-cli-session";
    if (::RegisterClassW(&windowClass) == 0) {
        writeDiagnostic("kavori-cli: no window for log-off and shut-down (RegisterClass failed)");
        return;
    }
    const HWND window =
        ::CreateWindowExW(0, windowClass.lpszClassName, L"kavori-cli", WS_OVERLAPPED, 0, 0, 0, 0,
                          nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        writeDiagnostic("kavori-cli: no window for log-off and shut-down (CreateWindow failed)");
        return;
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

}  // namespace

BOOL WINAPI takeConsoleEvent(DWORD event) {
    if (g_request.load() == nullptr) {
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
    endAndHold(reason);
    return TRUE;
}

bool routeEndSignals(EndRequest& request) {
    g_request.store(&request);
    if (!startDetached("session-window", runSessionWindow)) {
        return false;
    }
    return ::SetConsoleCtrlHandler(takeConsoleEvent, TRUE) != 0;
}

}  // namespace kavori::cli
