#include "adb/qt_process_runner.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>

#include "adb/child_set.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kavori {
namespace {

// A QProcess whose child inherits nothing but its three standard streams. Without this an adb
// server that an adb client starts would keep every socket of the tool that lacks close-on-exec
// open for as long as it runs.
class ChildProcess final : public QProcess {
  protected:
#ifndef _WIN32
    // Runs in the child between fork and exec: async-signal-safe calls only.
    void setupChildProcess() override {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
            return;
        }
#endif
        rlimit limit{};
        const rlim_t end =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? limit.rlim_cur
                : 65536;
        for (rlim_t fd = 3; fd < end; ++fd) {
            const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
                ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }
#endif
};

void prepare(QProcess& process, ChildOutput output) {
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (output == ChildOutput::Discard) {
        process.setStandardOutputFile(QProcess::nullDevice());
    }
#ifdef _WIN32
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#endif
}

int waitMilliseconds(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

class QtProcessRunner final : public ChildRunner {
  private:
    void runChild(const std::string& program, const std::vector<std::string>& arguments,
                  ChildOutput output, std::chrono::milliseconds deadline,
                  ProcessResult& result) override {
        const auto until = std::chrono::steady_clock::now() + deadline;
        QStringList qtArguments;
        for (const std::string& argument : arguments) {
            qtArguments.append(QString::fromStdString(argument));
        }
        if (!children().beginStart()) {
            result.error = "the tool is ending its children";
            return;
        }
        // Created, started and awaited on this thread: the blocking waits poll the child's
        // pipes themselves, so no event loop is needed here.
        ChildProcess process;
        prepare(process, output);
        process.start(QString::fromStdString(program), qtArguments, QIODevice::ReadOnly);
        // The child is known from the fork on, before it has exec'd: the way out can kill a
        // child that is still between the two.
        const qint64 pid = process.processId();
        children().endStart(pid);
        if (!process.waitForStarted(std::max(1, waitMilliseconds(until)))) {
            const bool outran = process.state() != QProcess::NotRunning;
            result.error = process.errorString().toStdString();
            stopLate(process, pid, outran, program, arguments, deadline, result);
            return;
        }
        result.started = true;
        if (!process.waitForFinished(std::max(1, waitMilliseconds(until)))) {
            stopLate(process, pid, process.state() != QProcess::NotRunning, program, arguments,
                     deadline, result);
        }
        children().forget(pid);
        if (output != ChildOutput::Discard) {
            const QByteArray bytes = process.readAllStandardOutput();
            result.output.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        }
    }

    // The child outran its deadline (or never got to exec): kill it, wait for it, say so.
    void stopLate(QProcess& process, qint64 pid, bool outran, const std::string& program,
                  const std::vector<std::string>& arguments, std::chrono::milliseconds deadline,
                  ProcessResult& result) {
        if (outran) {
            process.kill();
            process.waitForFinished(static_cast<int>(kReapAfterKill.count()));
            result.timedOut = true;
            sayKilledLate(program, arguments, deadline);
        }
        children().forget(pid);
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> makeQtProcessRunner() {
    return std::make_shared<QtProcessRunner>();
}

}  // namespace kavori
