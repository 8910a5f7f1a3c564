// Peak resident memory of one press's rented-phones lookups with a large reply: the press's own
// lookup and its liveness watcher's run at once (as they do when LOAD TOKEN is pressed), then the
// records are read from the press's result as the relay group's set-up does. The reply comes from
// a child process over loopback HTTP through the tool's own transport, so the server's copy of
// the body is not counted. Prints the figures; exits 1 when a lookup does not give a document.
//
//   kavori-reply-bench [--mib N]   (default 4: the largest reply the transport accepts)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "service/curl_transport.h"
#include "service/lookup.h"
#include "service/rental_record.h"

namespace {

using namespace kavori;

// A rented-phones reply of exactly `bytes` bytes: many ordinary records, padded with blanks.
std::string replyOfSize(std::size_t bytes) {
    const std::string record = R"(["0","Samsung","A52","01","127.0.0.1:5555","2026-12-20","ok"],)";
    std::string body = "{\"data\":[";
    while (body.size() + record.size() + 2 <= bytes) {
        body += record;
    }
    body.pop_back();
    body.append(bytes - body.size() - 2, ' ');
    return body + "]}";
}

// Serves `body` to every request on a loopback port, in a child process that dies with this one.
// Returns the child's pid; `port` receives the port.
pid_t startServer(const std::string& body, int& port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    const pid_t child = fork();
    if (child != 0) {
        close(listener);
        return child;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string reply = head + body;
    for (;;) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        std::thread([connection, &reply] {
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(connection, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            for (std::size_t at = 0; at < reply.size();) {
                const ssize_t sent = write(connection, reply.data() + at, reply.size() - at);
                if (sent <= 0) {
                    break;
                }
                at += static_cast<std::size_t>(sent);
            }
            shutdown(connection, SHUT_WR);
            while (read(connection, buffer, sizeof buffer) > 0) {
            }
            close(connection);
        }).detach();
    }
}

// A "Vm..." figure of /proc/self/status, in KiB.
long statusKib(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) {
            return std::strtol(line.c_str() + std::strlen(name) + 1, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--mib") {
            mib = std::strtoul(argv[i + 1], nullptr, 10);
        }
    }
    const std::size_t bytes = mib * 1024 * 1024;
    int port = 0;
    const pid_t server = startServer(replyOfSize(bytes), port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The lookup writes each JSON body as a diagnostic line.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    const auto transport = makeCurlTransport();

    // Warm-up: libcurl, the text codecs and the threads' first allocations.
    lookUpRentedPhones(*transport, base, "warm-up");
    const long baseline = statusKib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long peakReset = statusKib("VmHWM:");

    LookupResult press;
    LookupResult watcher;
    std::thread pressThread([&] { press = lookUpRentedPhones(*transport, base, "tok"); });
    std::thread watcherThread([&] { watcher = lookUpRentedPhones(*transport, base, "tok"); });
    pressThread.join();
    watcherThread.join();
    const auto records = rentalRecordsOf(press);
    const bool ok = press.isDocument() && watcher.isDocument() && records.has_value();
    const std::size_t recordCount = records ? records->size() : 0;
    const long peak = statusKib("VmHWM:");

    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    std::fprintf(stderr,
                 "reply %zu bytes (%zu records), two lookups at once + records read\n"
                 "resident before: %ld KiB; peak during the press: %ld KiB (%s)\n"
                 "peak above before: %ld KiB = %.1f x the reply body\n",
                 bytes, recordCount, baseline, peak,
                 peakReset > baseline + 1024 ? "peak reset not supported; peak of the whole run"
                                             : "peak reset before the press",
                 peak - baseline, (peak - baseline) * 1024.0 / static_cast<double>(bytes));
    return ok ? 0 : 1;
}
