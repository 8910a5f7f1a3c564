// kavori-cli's ends on Windows, under wine: the console handler for the events that the console
// cannot be made to send here (Ctrl-Break, the console's close), and the hidden window's answer
// to a session's end. Each requests the end by its name and holds until the clean-up is done.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cli/end_request.h"

namespace kavori::cli {
namespace {

using namespace std::chrono_literals;

// Runs `deliver` on a thread of its own and checks that the end is requested as `reason`, that
// `deliver` is held until the clean-up, and that it then returns.
template <typename Deliver>
void expectEndAndHold(EndRequest& request, const std::string& reason, Deliver deliver) {
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        deliver();
        returned = true;
    });
    EXPECT_EQ(request.wait(), reason);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned.load()) << "returned before the clean-up";
    request.cleanedUp();
    caller.join();
    EXPECT_TRUE(returned.load());
}

TEST(WindowsEnd, TheConsoleHandlerEndsTheRunForEachEvent) {
    const struct {
        unsigned long event;
        const char* reason;
    } cases[] = {{CTRL_BREAK_EVENT, "Ctrl-Break"}, {CTRL_CLOSE_EVENT, "console closed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto* request = new EndRequest;  // the handler keeps pointing at it
        ASSERT_TRUE(routeEndSignals(*request));
        expectEndAndHold(*request, c.reason, [&] { EXPECT_TRUE(takeConsoleEvent(c.event)); });
    }
}

// The session window of this process, or null.
HWND ownSessionWindow() {
    struct Search {
        HWND found = nullptr;
    } search;
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            DWORD process = 0;
            ::GetWindowThreadProcessId(window, &process);
            wchar_t name[64] = {};
            ::GetClassNameW(window, name, 64);
            if (process == ::GetCurrentProcessId() && std::wstring(name) == L"kavori-cli-session") {
                reinterpret_cast<Search*>(data)->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

TEST(WindowsEnd, TheHiddenWindowAnswersTheSessionsEnd) {
    auto* request = new EndRequest;
    ASSERT_TRUE(routeEndSignals(*request));
    // Wine may take seconds for a prefix's first window (it starts its desktop process then).
    // The window of this process: other test programs running beside it have one of their own.
    HWND window = nullptr;
    for (int i = 0; i < 3000 && window == nullptr; ++i) {
        window = ownSessionWindow();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(::IsWindowVisible(window));
    EXPECT_EQ(::GetParent(window), nullptr);  // top-level: it gets the session's broadcasts
    EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    expectEndAndHold(*request, "log-off",
                     [&] { ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF); });
}

}  // namespace
}  // namespace kavori::cli
