/*
 * Turns termination signals into a normal end of the event loop. The handler writes one byte to a
 * pipe, and a socket notifier on the GUI thread reads it and calls quit, because Qt calls are not
 * allowed inside a signal handler.
 */
#include "app/termination_signal.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#endif

namespace kavori {

#ifndef _WIN32
namespace {

int g_signalPipe[2] = {-1, -1};

// Signal handler: async-signal-safe calls only. The byte wakes the GUI thread.
void onSignal(int) {
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void quitEventLoopOnTerminationSignals() {
    if (::pipe(g_signalPipe) != 0) {
        return;  // the signals keep their default action: the process ends at once
    }
    // Non-blocking at both ends: the handler cannot stall on a full pipe, and the read loop below
    // stops once the pipe is empty.
    for (int fd : g_signalPipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    auto* notifier =
        new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char bytes[16];
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
    // Installed last, so the pipe and its notifier exist before the handler can first run.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}
#else
void quitEventLoopOnTerminationSignals() {}
#endif

}  // namespace kavori
