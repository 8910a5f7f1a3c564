#include "adb/qt_process_runner.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <string_view>

#include "base/diagnostics.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kavori {
namespace {

// Writes `output` as diagnostic lines, one per line feed; a last line without one is written too.
void passOn(std::string_view output) {
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        if (end == std::string_view::npos) {
            writeDiagnostic(output);
            return;
        }
        writeDiagnostic(output.substr(0, end));
        output.remove_prefix(end + 1);
    }
}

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

class QtProcessRunner final : public ProcessRunner {
  public:
    ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                      ChildOutput output) override {
        ProcessResult result;
        try {
            QStringList qtArguments;
            for (const std::string& argument : arguments) {
                qtArguments.append(QString::fromStdString(argument));
            }
            // Created, started and awaited on this thread: the blocking waits poll the child's
            // pipes themselves, so no event loop is needed here.
            ChildProcess process;
            prepare(process, output);
            process.start(QString::fromStdString(program), qtArguments, QIODevice::ReadOnly);
            if (!process.waitForStarted(-1)) {
                result.error = process.errorString().toStdString();
                return result;
            }
            result.started = true;
            process.waitForFinished(-1);
            if (output != ChildOutput::Discard) {
                const QByteArray bytes = process.readAllStandardOutput();
                result.output.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            }
        } catch (const std::exception& error) {
            result.error = error.what();
        } catch (...) {
            result.error = "unknown failure running " + program;
        }
        if (output == ChildOutput::PassThrough) {
            passOn(result.output);
            result.output.clear();
        }
        return result;
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> makeQtProcessRunner() {
    return std::make_shared<QtProcessRunner>();
}

}  // namespace kavori
