// Runs build/kavori in a real X server (the test runs under xvfb-run), finds its window by title,
// takes a screenshot and closes it through the window system.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <chrono>
#include <functional>

// Xlib last: it defines macros (Bool, Status, None) that Qt and GoogleTest headers also use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Starts the built tool as a child process and watches it from outside through a separate X
// connection. One polling helper drives both waits: first for a viewable window with this exact
// title, found by walking the window tree, then for a picture with enough colours in it. The
// picture is saved as a PNG, and a close request must then end the process normally with code 0.
// Titles are compared byte by byte as UTF-8.
const char kTitle[] = "TORVEL - TOOL KẾT NỐI PHONE THUÊ";

// Returns an empty string when the window has no such property, which is common for inner windows
// and frames.
std::string windowTitle(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. For 8-bit data,
    // count is the number of bytes.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// Searches depth first, testing each child before its descendants, because a window manager may
// put the tool's window inside a frame of its own. Returns 0 if nothing matches or the query
// fails.
Window findByTitle(Display* display, Window root, const std::string& title) {
    Window parent, *children = nullptr;
    unsigned int count = 0;
    // The call overwrites root with the screen's root window, so root is not used after this.
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        if (windowTitle(display, children[i]) == title) {
            found = children[i];
        } else {
            found = findByTitle(display, children[i], title);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// The condition is tested before the deadline, so it runs at least once and a success during the
// last 20 ms sleep still counts.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

TEST(RealWindow, ShowsItselfAndEndsWhenClosedByTheWindowSystem) {
    ASSERT_FALSE(qgetenv("DISPLAY").isEmpty()) << "run under xvfb-run";
    const QString buildDir = QStringLiteral(KAVORI_BUILD_DIR);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    QProcess tool;
    tool.setWorkingDirectory(buildDir);
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(buildDir + "/kavori", QStringList());
    ASSERT_TRUE(tool.waitForStarted(10000));

    Window window = 0;
    XWindowAttributes attributes{};
    // A window exists before it is mapped, and XGetImage needs a viewable one, so finding the
    // title is not enough. The last attempt leaves its id and size in the variables used below.
    ASSERT_TRUE(waitUntil(
        [&] {
            window = findByTitle(display, DefaultRootWindow(display), kTitle);
            return window != 0 && XGetWindowAttributes(display, window, &attributes) &&
                   attributes.map_state == IsViewable;
        },
        15000))
        << "no mapped window titled " << kTitle;
    EXPECT_EQ(attributes.width, 750);
    EXPECT_EQ(attributes.height, 300);

    // Give the first paint a moment to land, then grab the window's pixels.
    QImage shot;
    ASSERT_TRUE(waitUntil(
        [&] {
            XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height,
                                      AllPlanes, ZPixmap);
            if (image == nullptr) {
                return false;
            }
            shot = QImage(attributes.width, attributes.height, QImage::Format_RGB32);
            QSet<QRgb> colours;
            for (int y = 0; y < attributes.height; ++y) {
                for (int x = 0; x < attributes.width; ++x) {
                    // Format_RGB32 expects the top byte to be 0xff, so 0x00112233 is stored as
                    // 0xff112233.
                    const QRgb pixel = static_cast<QRgb>(XGetPixel(image, x, y)) | 0xff000000u;
                    shot.setPixel(x, y, pixel);
                    colours.insert(pixel);
                }
            }
            // The pixels are already copied into shot, so the X image can be freed on each
            // attempt, whether or not the colours suffice.
            XDestroyImage(image);
            return colours.size() > 20;  // buttons, text, table and background, not one flat fill
        },
        10000))
        << "the window stayed blank";
    // QImage::save does not create missing folders.
    QDir(buildDir).mkpath("test-artifacts");
    shot.save(buildDir + "/test-artifacts/kavori-window.png");

    // Close it as a window manager would: WM_DELETE_WINDOW.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes the receiver read the data as longs: first the protocol atom, then a
    // timestamp.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // XSendEvent only queues the request. The wait below makes no X calls, so without this flush
    // the message could stay in the buffer.
    XFlush(display);
    ASSERT_TRUE(tool.waitForFinished(15000)) << "the tool did not end when its window was closed";
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);
    XCloseDisplay(display);
}

}  // namespace
