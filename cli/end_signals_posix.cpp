#include <signal.h>

#include <cstring>

#include "base/threads.h"
#include "cli/end_request.h"

namespace kavori::cli {

bool routeEndSignals(EndRequest& request) {
    ::signal(SIGPIPE, SIG_IGN);  // a closed standard output shows as a failed write instead
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGHUP);
    // Blocked here and in every thread started from now on; children get an empty mask.
    if (pthread_sigmask(SIG_BLOCK, &ends, nullptr) != 0) {
        return false;
    }
    return startDetached("end-signals", [&request, ends] {
        for (;;) {
            int signal = 0;
            if (sigwait(&ends, &signal) != 0) {
                continue;
            }
            request.request(signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP");
        }
    });
}

}  // namespace kavori::cli
