// The child-process rules of both runners (QProcess, posix_spawn), on real programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "adb/adb_commands.h"
#include "adb/qt_process_runner.h"
#include "adb/spawn_process_runner.h"
#include "base/diagnostics.h"
#include "diagnostic_capture.h"
#include "fake_adb.h"

namespace kavori {
namespace {

constexpr auto kLong = std::chrono::milliseconds(60000);

using Strings = std::vector<std::string>;

// Points one of this process's standard descriptors at a file for as long as it lives.
class DescriptorCapture {
  public:
    // Buffered text is flushed first so that it still goes to the old target. The file name holds
    // pid and descriptor, which lets captures of 1 and 2 live side by side. The file is opened
    // close-on-exec, but dup2 clears that flag on the standard descriptor, so children can inherit
    // it.
    explicit DescriptorCapture(int fd) : m_fd(fd) {
        m_path = std::filesystem::temp_directory_path() /
                 ("kavori-fd-" + std::to_string(::getpid()) + "-" + std::to_string(fd));
        std::fflush(nullptr);
        m_saved = ::dup(fd);
        const int file = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, fd);
        ::close(file);
    }
    ~DescriptorCapture() { restore(); }

    // Puts the descriptor back and returns what was written to it.
    std::string restore() {
        // m_saved doubles as the flag for a capture still in force. A second call, such as the
        // destructor's after a test's own, changes nothing and returns the remembered text.
        if (m_saved >= 0) {
            // Pushes out what this process still has buffered while the descriptor points at the
            // file; later it would land in the real stream.
            std::fflush(nullptr);
            ::dup2(m_saved, m_fd);
            ::close(m_saved);
            m_saved = -1;
            std::ifstream in(m_path, std::ios::binary);
            m_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::filesystem::remove(m_path);
        }
        return m_text;
    }

  private:
    int m_fd;
    int m_saved = -1;
    std::string m_path;
    std::string m_text;
};

// Each test runs once per runner.
struct RunnerKind {
    const char* name;
    // A plain function pointer, so the two factories can be listed as parameters and each test
    // makes a fresh runner.
    std::shared_ptr<ProcessRunner> (*make)();
};

class ProcessRunnerTest : public ::testing::TestWithParam<RunnerKind> {
  protected:
    static std::shared_ptr<ProcessRunner> makeRunner() { return GetParam().make(); }
};

TEST_P(ProcessRunnerTest, StandardOutputIsCapturedPassedOnOrDiscardedAndErrorOutputNeverShows) {
    const auto runner = makeRunner();
    const std::string script = "printf 'out %s\\n' \"$1\"; echo 'err output' >&2";
    DescriptorCapture out(1);
    DescriptorCapture err(2);
    const ProcessResult captured =
        runner->run("/bin/sh", {"-c", script, "sh", "captured"}, ChildOutput::Capture, kLong);
    const ProcessResult passed =
        runner->run("/bin/sh", {"-c", script, "sh", "passed"}, ChildOutput::PassThrough, kLong);
    const ProcessResult discarded =
        runner->run("/bin/sh", {"-c", script, "sh", "discarded"}, ChildOutput::Discard, kLong);
    // Passed-on output goes out as diagnostic lines, on their writer's thread: written before the
    // capture ends.
    drainDiagnostics(std::chrono::seconds(10));
    EXPECT_EQ(err.restore(), "");
    EXPECT_EQ(out.restore(), "out passed\n");
    EXPECT_TRUE(captured.started && passed.started && discarded.started);
    EXPECT_EQ(captured.output, "out captured\n");
    EXPECT_EQ(passed.output, "");
    EXPECT_EQ(discarded.output, "");
}

TEST_P(ProcessRunnerTest, ChildGetsNoInputEvenWhenTheToolsOwnInputIsOpen) {
    // This process's standard input becomes a pipe that stays open: a child that inherited it
    // would wait for input for ever.
    int input[2];
    // Close-on-exec keeps the write end out of the child. A cat holding that end itself would
    // never see the end of its input.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const int savedInput = ::dup(0);
    ::dup2(input[0], 0);
    ::close(input[0]);
    // Runs on its own thread so that the test can give up waiting after 20 seconds, well before
    // the runner's own limit of 60 would end the child and hide the fault.
    auto run = std::async(std::launch::async, [] {
        return makeRunner()->run("/bin/cat", {}, ChildOutput::Capture, kLong);
    });
    const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(input[1]);  // lets a wrongly fed child end, so the test ends either way
    const ProcessResult result = run.get();
    ::dup2(savedInput, 0);
    ::close(savedInput);
    EXPECT_TRUE(ended) << "the child waited for input";
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.output, "");
}

TEST_P(ProcessRunnerTest, ChildInheritsNoDescriptorBeyondItsStandardStreams) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    // A number below 3 would be a standard stream, which the child has in its own right, and the
    // probe would prove nothing.
    ASSERT_GE(leaked, 3);
    // The shell looks into its own descriptor table, so the answer tells what really arrived in
    // the child.
    const std::string probe =
        "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo inherited || echo closed";
    const ProcessResult result =
        makeRunner()->run("/bin/sh", {"-c", probe}, ChildOutput::Capture, kLong);
    ::close(leaked);
    EXPECT_EQ(result.output, "closed\n");
}

TEST_P(ProcessRunnerTest, LargeOutputIsReadWhole) {
    // Three million bytes are far more than a pipe holds. A runner that began to read only after
    // the child's end would leave the child blocked in its write.
    const ProcessResult result = makeRunner()->run(
        "/bin/sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' 'k'"}, ChildOutput::Capture, kLong);
    EXPECT_EQ(result.output, std::string(3000000, 'k'));
}

TEST_P(ProcessRunnerTest, ProgramThatCannotStartSaysWhy) {
    const ProcessResult result =
        makeRunner()->run("/nonexistent/kavori/adb", {"devices"}, ChildOutput::Capture, kLong);
    EXPECT_FALSE(result.started);
    // Only the presence of a reason is checked, not its wording.
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(result.output, "");
}

std::mutex g_qtMessagesMutex;
// Global because Qt's message handler is a plain function that carries no context of its own.
Strings g_qtMessages;  // guarded by g_qtMessagesMutex

// Qt calls the handler on whichever thread reports, hence the lock.
void recordQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::lock_guard<std::mutex> lock(g_qtMessagesMutex);
    g_qtMessages.push_back(message.toStdString());
}

// Plain threads without an event loop, all at once, as the relay groups and watchers run adb.
TEST_P(ProcessRunnerTest, ManyPlainThreadsAtOnceEachGetTheirOwnResult) {
    constexpr int kThreads = 50;
    const auto fake = testing::FakeAdb::create();
    fake->setOutput("devices",
                    "List of devices attached\n127.0.0.1:1\tdevice\n127.0.0.1:2\tdevice\n\n");
    const auto runner = makeRunner();
    const AdbCommands adb(runner, fake->program());
    const QtMessageHandler previous = qInstallMessageHandler(recordQtMessage);
    testing::DiagnosticCapture capture;

    std::mutex mutex;
    std::condition_variable go;
    int waiting = 0;  // guarded by mutex
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value, since the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them through the joins below.
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++waiting;
                go.notify_all();
                // A starting gate: threads woken early find the count short and sleep again, until
                // the fiftieth brings it to 50 and all go on together.
                go.wait(lock, [&] { return waiting == kThreads; });
            }
            const std::string mine = "thread " + std::to_string(i);
            const ProcessResult echoed =
                runner->run("/bin/echo", {mine}, ChildOutput::Capture, kLong);
            const Strings devices = adb.listTcpDevices();
            adb.connectDevice("127.0.0.1:" + std::to_string(10000 + i));
            // The echoed text is unique to the thread, so output that strayed from one run into
            // another fails here.
            if (echoed.started && echoed.output == mine + "\n" &&
                devices == Strings{"127.0.0.1:1", "127.0.0.1:2"}) {
                ++good;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Put back only after every thread has joined, so no message of theirs is missed.
    qInstallMessageHandler(previous);

    EXPECT_EQ(good.load(), kThreads);
    // Two devices for each of 50 listings make 100 lines, so the connects must add none.
    EXPECT_EQ(capture.lines().size(), 2u * kThreads);  // the examined lines of every listing
    Strings connected;
    for (const auto& call : fake->calls()) {
        // The fake notes the listings too; only the connects are counted.
        if (call[0] == "connect") {
            connected.push_back(call.at(1));
        }
    }
    EXPECT_EQ(connected.size(), static_cast<size_t>(kThreads));
    std::lock_guard<std::mutex> lock(g_qtMessagesMutex);
    EXPECT_EQ(g_qtMessages, Strings{}) << "Qt complained about processes on plain threads";
}

// A child that outruns its deadline is killed and said so; one that leaves a daemon holding its
// output behind ends the run when it ends itself.
TEST_P(ProcessRunnerTest, AChildPastItsDeadlineIsKilledAndADaemonKeepingItsOutputHoldsNothing) {
    testing::DiagnosticCapture capture;
    const auto runner = makeRunner();
    const auto began = std::chrono::steady_clock::now();
    // exec turns the shell into the sleep, so the kill hits the process that holds the output pipe
    // and no grandchild is left with it.
    const ProcessResult late = runner->run("/bin/sh", {"-c", "echo early; exec sleep 30"},
                                           ChildOutput::Capture, std::chrono::milliseconds(300));
    EXPECT_TRUE(late.started);
    EXPECT_TRUE(late.timedOut);
    // What the child wrote before its deadline is kept in the result.
    EXPECT_EQ(late.output, "early\n");
    EXPECT_TRUE(
        capture.waitForPrefix("/bin/sh -c echo early; exec sleep 30: no end within 300 ms"));

    // The shell ends at once; the sleep it leaves holds the output pipe (and is ended here).
    const ProcessResult parent =
        runner->run("/bin/sh", {"-c", "sleep 20 & echo $!"}, ChildOutput::Capture, kLong);
    const int daemon = std::atoi(parent.output.c_str());
    // Without output atoi gives 0, and kill(0) would signal the test's own process group.
    if (daemon > 0) {
        ::kill(daemon, SIGKILL);
    }
    EXPECT_FALSE(parent.timedOut);
    EXPECT_GT(daemon, 0);
    // Covers both runs. The bound is below either sleep, 30 and 20 seconds, so waiting for one of
    // them to end by itself would show.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

// endChildren kills what runs now and later runs start again; after shutDown none starts.
TEST_P(ProcessRunnerTest, EndChildrenKillsTheRunningOnesAndShutDownStartsNoMore) {
    const auto runner = makeRunner();
    auto running = std::async(std::launch::async, [&] {
        return runner->run("/bin/sleep", {"30"}, ChildOutput::Discard, kLong);
    });
    const auto began = std::chrono::steady_clock::now();
    ProcessResult killed;
    // endChildren reaches only children that run at that moment, and the other thread may not have
    // started its sleep yet, so it is repeated every 50 ms until the run returns. The 20-second
    // bound stays below the sleep's 30, so a natural end cannot pass for a kill.
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
        runner->endChildren(std::chrono::milliseconds(2000));
    }
    killed = running.get();
    EXPECT_TRUE(killed.started);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    // The same runner is used again to show that endChildren does not close it; only shutDown
    // does.
    EXPECT_EQ(runner->run("/bin/echo", {"again"}, ChildOutput::Capture, kLong).output, "again\n");
    runner->shutDown(std::chrono::milliseconds(2000));
    const ProcessResult after = runner->run("/bin/echo", {"no"}, ChildOutput::Capture, kLong);
    EXPECT_FALSE(after.started);
    EXPECT_FALSE(after.error.empty());
}

// The close's last command: the child that runs before it is ended first, and while it runs no
// other run starts a child (one that did would outlive a hard self-kill); afterwards runs start
// children again.
TEST_P(ProcessRunnerTest, RunLastEndsTheOthersAndLetsNoneStartBesideIt) {
    const auto runner = makeRunner();
    const std::string base =
        (std::filesystem::temp_directory_path() / ("kavori-last-" + std::to_string(::getpid())))
            .string();
    const std::string running = base + "-running";
    const std::string marker = base;
    std::filesystem::remove(marker);
    std::filesystem::remove(running);
    auto before = std::async(std::launch::async, [&] {
        return runner->run("/bin/sh", {"-c", "touch '" + running + "'; exec sleep 30"},
                           ChildOutput::Discard, kLong);
    });
    // Started once the sleep runs: the runner kills it, then runs the last command, which says
    // it has begun and takes a second.
    while (before.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           !std::filesystem::exists(running)) {
    }
    auto last = std::async(std::launch::async, [&] {
        return runner->runLast("/bin/sh", {"-c", "touch '" + marker + "'; sleep 1"},
                               ChildOutput::Discard, kLong);
    });
    EXPECT_EQ(before.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    while (!std::filesystem::exists(marker) &&
           last.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    const ProcessResult beside = runner->run("/bin/echo", {"beside"}, ChildOutput::Capture, kLong);
    EXPECT_FALSE(beside.started) << beside.output;
    EXPECT_TRUE(last.get().started);
    EXPECT_TRUE(before.get().started);
    EXPECT_EQ(runner->run("/bin/echo", {"after"}, ChildOutput::Capture, kLong).output, "after\n");
    std::filesystem::remove(marker);
    std::filesystem::remove(running);
}

// The kind's name becomes the end of each test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Runners, ProcessRunnerTest,
                         ::testing::Values(RunnerKind{"QProcess", &makeQtProcessRunner},
                                           RunnerKind{"Spawn", &makeSpawnProcessRunner}),
                         [](const ::testing::TestParamInfo<RunnerKind>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kavori
