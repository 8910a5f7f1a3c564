#include "adb/adb_leave.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <utility>

#include "adb/adb_host_request.h"
#include "base/diagnostics.h"
#include "base/mutex.h"
#include "base/threads.h"

namespace kavori {
namespace {

// How many host-protocol disconnects run at once per server: each is one short exchange on a
// connection of its own, and a server handles them one after another anyway.
constexpr std::size_t kDisconnectsAtOnce = 4;

// The disconnects of one pass, shared by its workers.
struct DisconnectWork {
    Mutex mutex;
    ConditionVariable ended;
    std::vector<std::pair<int, std::string>> items;  // the servers in turn; set before any worker
    std::size_t next GUARDED_BY(mutex) = 0;
    int running GUARDED_BY(mutex) = 0;
};

// Takes the next disconnect and runs it, until none is left or `until` has passed.
void disconnectUntilDone(DisconnectWork& work, const Deadline& until) {
    for (;;) {
        std::size_t index = 0;
        {
            MutexLock lock(work.mutex);
            if (work.next >= work.items.size() || until.passed()) {
                --work.running;
                work.ended.notify_all();
                return;
            }
            index = work.next++;
        }
        const auto& [port, endpoint] = work.items[index];
        askAdbServer(port, "host:disconnect:" + endpoint, until);
    }
}

// Disconnects each endpoint from its server ("host:disconnect:EP" to 127.0.0.1:PORT), a few at
// once per server and every server at the same time, until all are done or `until` passes.
// Blocks; returns once every exchange has ended (each is bounded by `until`).
void disconnectThroughHostProtocol(const std::map<int, std::vector<std::string>>& byPort,
                                   const Deadline& until) {
    auto work = std::make_shared<DisconnectWork>();
    for (std::size_t index = 0;; ++index) {
        bool any = false;
        for (const auto& [port, endpoints] : byPort) {
            if (index < endpoints.size()) {
                work->items.emplace_back(port, endpoints[index]);
                any = true;
            }
        }
        if (!any) {
            break;
        }
    }
    const std::size_t workers =
        std::min(work->items.size(), std::max<std::size_t>(1, kDisconnectsAtOnce * byPort.size()));
    MutexLock lock(work->mutex);
    for (std::size_t i = 0; i < workers; ++i) {
        ++work->running;
        if (!startDetached("adb-leave", [work, until] { disconnectUntilDone(*work, until); })) {
            --work->running;
        }
    }
    if (work->running == 0) {
        ++work->running;
        lock.unlock();
        disconnectUntilDone(*work, until);  // no thread could be started: this one does the work
        return;
    }
    // Each exchange ends by `until` (give or take one of its waits for bytes): past it, the wait
    // for the last ones needs no bound of its own.
    while (work->running > 0) {
        if (until.passed()) {
            work->ended.wait(lock);
        } else {
            until.wait(work->ended, lock);
        }
    }
}

}  // namespace

std::vector<std::string> leaveAdbServers(const std::map<int, std::vector<std::string>>& byPort,
                                         const Deadline& until) {
    std::map<int, std::vector<std::string>> ours = byPort;
    // Twice: a connect that was under way in the server may have finished after the first pass.
    for (int pass = 0; pass < 2 && !ours.empty(); ++pass) {
        disconnectThroughHostProtocol(ours, until);
        std::map<int, std::vector<std::string>> listed;
        for (const auto& [port, endpoints] : ours) {
            const auto serials = adbServerSerials(port, until);
            if (!serials) {
                // No answer: a server that is gone (refused at once on loopback) holds nothing;
                // one that let the time run out may still hold them.
                if (until.passed()) {
                    listed[port] = endpoints;
                }
                continue;
            }
            const std::set<std::string> present(serials->begin(), serials->end());
            for (const std::string& endpoint : endpoints) {
                if (present.count(endpoint) != 0) {
                    listed[port].push_back(endpoint);
                }
            }
        }
        ours = std::move(listed);
        if (until.passed()) {
            break;
        }
    }
    std::vector<std::string> stillIn;
    for (const auto& [port, endpoints] : ours) {
        stillIn.insert(stillIn.end(), endpoints.begin(), endpoints.end());
    }
    if (!stillIn.empty()) {
        writeDiagnostic(std::to_string(stillIn.size()) +
                        " endpoints of the tool's were still in adb when time ran out for "
                        "disconnecting them; the rest are out");
    }
    return stillIn;
}

}  // namespace kavori
