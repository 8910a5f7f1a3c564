// The diagnostics queue: callers never wait on the output, nothing is torn or reordered, and what
// could not be queued is counted and reported once the output moves again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/control_escape.h"
#include "base/diagnostics.h"

namespace kavori {
namespace {

// An output that takes nothing while closed, and records every write once open.
class GatedSink {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void write(std::string_view bytes) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        m_writes.emplace_back(bytes);
    }
    // Blocks until the writer is inside a write (holding what it took from the queue).
    void waitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_waiting > 0; });
    }
    std::vector<std::string> writes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;                // guarded by m_mutex
    int m_waiting = 0;                  // guarded by m_mutex
    std::vector<std::string> m_writes;  // guarded by m_mutex
};

struct SinkScope {
    GatedSink* sink = new GatedSink;  // the writer thread may still hold it after the test
    explicit SinkScope(std::size_t capacity) {
        drainDiagnostics(std::chrono::milliseconds(5000));
        setDiagnosticOutput([s = sink](std::string_view bytes) { s->write(bytes); }, capacity);
    }
    ~SinkScope() {
        sink->open();
        drainDiagnostics(std::chrono::milliseconds(5000));
        setDiagnosticOutput({});
    }
};

TEST(ControlEscape, ControlsBecomeEscapesAndEverythingElseStays) {
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"", ""},
        {"plain \\ text\twith tab", "plain \\ text\twith tab"},  // tab and backslash stay
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},              // ESC, BEL
        {"a\rb\nc", "a\\x0db\\x0ac"},                            // CR and LF inside a line
        {"\x7f\x01", "\\x7f\\x01"},                              // DEL, SOH
        {"\xc2\x9b"
         "31m\xc2\x80\xc2\x9f",
         "\\u009b31m\\u0080\\u009f"},                        // C1: CSI, PAD, APC
        {"Lỗi kết nối \xc2\xa0Đ", "Lỗi kết nối \xc2\xa0Đ"},  // Vietnamese, U+00A0
        {"\xc2", "\xc2"},                                    // a cut pair stays as it came
        {"\xff\xc2\x41", "\xff\xc2\x41"},                    // not UTF-8: byte for byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeControls(c.text), c.escaped) << c.text;
        EXPECT_EQ(holdsControls(c.text), std::string(c.text) != c.escaped) << c.text;
    }
}

// A reply that carries ESC, BEL, CR, LF and DEL is written as one line, and a CRLF listing's
// piece keeps the carriage return at its end.
TEST(Diagnostics, ControlsAreWrittenEscapedAndALinesLastCarriageReturnStays) {
    SinkScope scope(kDiagnosticQueueBytes);
    scope.sink->open();
    writeDiagnostic("{\"data\":\r\n[]}\x1b[2J\x07\x7f");
    writeDiagnostic("emulator-5554\tdevice\r");
    writeDiagnostic("\r\r");
    ASSERT_TRUE(drainDiagnostics(std::chrono::milliseconds(10000)));
    EXPECT_EQ(scope.sink->writes(),
              (std::vector<std::string>{"{\"data\":\\x0d\\x0a[]}\\x1b[2J\\x07\\x7f\n",
                                        "emulator-5554\tdevice\r\n", "\\x0d\r\n"}));
}

TEST(Diagnostics, AStalledOutputNeverHoldsACallerAndDroppedLinesAreCountedOnce) {
    SinkScope scope(1000);
    writeDiagnostic("first");  // taken by the writer, which then waits on the closed output
    scope.sink->waitUntilHeld();
    EXPECT_FALSE(drainDiagnostics(std::chrono::milliseconds(50)));
    const std::string hundred(99, 'x');  // 100 bytes with its line feed
    for (int i = 0; i < 25; ++i) {       // room for 10 of them
        writeDiagnostic(hundred);
    }
    writeDiagnostic(std::string(5000, 'y'));  // larger than the whole queue: dropped, not cut
    scope.sink->open();
    ASSERT_TRUE(drainDiagnostics(std::chrono::milliseconds(10000)));
    const std::vector<std::string> writes = scope.sink->writes();
    ASSERT_EQ(writes.size(), 12u);
    EXPECT_EQ(writes[0], "first\n");
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(writes[i], hundred + "\n");
    }
    EXPECT_EQ(writes[11], "16 diagnostic lines dropped: standard output was not taken\n");
}

TEST(Diagnostics, TwoFullSizeReplyLinesWaitForAStalledOutputAndComeOutWhole) {
    // A lookup writes its reply body as one line, and the service client takes bodies of up to
    // 4 MiB: a press's reply and its watcher's may both wait on a stalled output, with other lines
    // around them.
    constexpr std::size_t kLargestReplyBody = 4 * 1024 * 1024;
    SinkScope scope(kDiagnosticQueueBytes);
    writeDiagnostic("first");  // taken by the writer, which then waits on the closed output
    scope.sink->waitUntilHeld();
    const std::string pressReply(kLargestReplyBody, 'p');
    const std::string watcherReply(kLargestReplyBody, 'w');
    std::vector<std::string> expected = {"first\n"};
    const auto write = [&expected](const std::string& line) {
        writeDiagnostic(line);
        expected.push_back(line + "\n");
    };
    write(pressReply);
    for (int i = 0; i < 100; ++i) {  // 10,000 bytes of other lines between the two replies
        write(std::string(99, static_cast<char>('a' + i % 26)));
    }
    write(watcherReply);
    write("after both replies");
    EXPECT_FALSE(drainDiagnostics(std::chrono::milliseconds(50)));
    scope.sink->open();
    ASSERT_TRUE(drainDiagnostics(std::chrono::milliseconds(10000)));
    const std::vector<std::string> writes = scope.sink->writes();
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        // Compared as a truth value: a failure must not print 4 MiB of text.
        EXPECT_TRUE(writes[i] == expected[i]) << "write " << i << " differs (" << writes[i].size()
                                              << " bytes, " << expected[i].size() << " expected)";
        EXPECT_EQ(writes[i].find("diagnostic lines dropped"), std::string::npos) << "write " << i;
    }
}

TEST(Diagnostics, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    SinkScope scope(kDiagnosticQueueBytes);
    scope.sink->open();
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                writeDiagnostic(std::to_string(t) + " " + std::to_string(i) + " " +
                                std::string(static_cast<std::size_t>(i % 50), 'z'));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(drainDiagnostics(std::chrono::milliseconds(10000)));
    std::vector<int> next(kThreads, 0);
    for (const std::string& write : scope.sink->writes()) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(write.c_str(), "%d %d", &t, &i), 2) << write;
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        EXPECT_EQ(write, std::to_string(t) + " " + std::to_string(i) + " " +
                             std::string(static_cast<std::size_t>(i % 50), 'z') + "\n");
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

}  // namespace
}  // namespace kavori
