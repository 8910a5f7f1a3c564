#pragma once

// adb's device listings read straight off the host protocol, with nothing of the product in
// between: a socket to the server, the request, every byte to the end of the connection. adb
// writes a reply's length in four hex digits, so a listing past 65,535 bytes comes with a length
// that does not match what follows it; this reader keeps both, so a test can tell a whole listing
// from a cut one. POSIX only: built into the test support library on every system but Windows.
//
//   -> "000chost:devices"
//   <- "OKAY" "001f" "127.0.0.1:40001\tdevice\n127.0.0.1:40002\tdevice\n"   (then the server
//   closes)

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace kavori::testing {

// adb's four hex digits of length.
constexpr std::size_t kLongestHostReply = 0xffff;

// One host-protocol exchange as it came off the socket.
struct HostReply {
    std::string request;  // e.g. "host:devices-l"
    std::string failure;  // why the exchange did not run to the server's close; empty when it did
    std::string status;   // the first four bytes: "OKAY", "FAIL"
    std::string prefix;   // the four bytes after the status, read as the length
    long declared = -1;   // their value, or -1 when they are not four hex digits
    std::string payload;  // every byte after the prefix, to the end of the connection

    // "OKAY", a readable length, and exactly that many bytes after it.
    bool whole() const;
    // What a client of adb takes for the listing: the bytes the prefix declares (all that came,
    // when fewer came).
    std::string listing() const;
    // One line for a failure message: the request, the status, the prefix and the byte counts.
    std::string describe() const;
};

// Sends `request` to the adb server on 127.0.0.1:`port` and reads until the server closes the
// connection. Blocks: up to `timeout` in all. Never throws: a refused connect, a read error or the
// timeout is written into `failure`.
HostReply askAdbServer(int port, const std::string& request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The serials a listing names: the first field (up to a tab or a space) of each line.
std::set<std::string> listedSerials(const std::string& listing);
// The longest line of a listing, its newline included.
std::size_t longestLine(const std::string& listing);

// Both listings of one server at about one moment: the short listing, the long one, then the
// short one again, so that a device that came or went while the long one was written shows as
// named by only one of the short two.
struct ListingSample {
    int port = 0;
    double seconds = 0;  // since sampling began
    HostReply before;    // host:devices
    HostReply full;      // host:devices-l
    HostReply after;     // host:devices
};

ListingSample sampleListings(int port);

// What is wrong with a sample, one line each, every line naming the server and the sample's
// time: a reply that is not whole, a long listing past 65,535 bytes (counting the bytes that
// came, whatever the prefix says), a device that both short listings name and the long one does
// not, a serial in the long listing that neither short one names. Empty when nothing is.
std::vector<std::string> sampleProblems(const ListingSample& sample);

// The problems of a run of samples, for a test's failure message.
struct SamplesVerdict {
    std::size_t bad = 0;  // samples with a problem
    // The first problems, each under its sample's number, then a timeline of the run.
    std::string report;
};
SamplesVerdict judgeSamples(const std::vector<ListingSample>& samples);

// Every tenth round of a run: for each server, the serials its long listing names and the bytes
// that came after its prefix.
std::string sampleTimeline(const std::vector<ListingSample>& samples);

// Samples every server's listings every `interval` on a thread of its own, by the real clock,
// from construction until finish(). Thread-safe.
class ListingSampler {
  public:
    explicit ListingSampler(std::vector<int> ports,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(500));
    // Stops sampling (the round under way ends first) and waits for the thread.
    ~ListingSampler();
    ListingSampler(const ListingSampler&) = delete;
    ListingSampler& operator=(const ListingSampler&) = delete;

    // Samples on until `end` (a round under way then still ends), then returns every sample in
    // the order taken. Blocks until then. Call once.
    std::vector<ListingSample> finish(std::chrono::steady_clock::time_point end);
    // The number of rounds taken so far.
    std::size_t rounds() const;

  private:
    void run();

    const std::vector<int> m_ports;
    const std::chrono::milliseconds m_interval;
    const std::chrono::steady_clock::time_point m_start;
    mutable Mutex m_mutex;
    ConditionVariable m_changed;
    std::chrono::steady_clock::time_point m_end GUARDED_BY(m_mutex);
    bool m_stop GUARDED_BY(m_mutex) = false;
    std::size_t m_rounds GUARDED_BY(m_mutex) = 0;
    std::vector<ListingSample> m_samples GUARDED_BY(m_mutex);
    std::thread m_thread;  // last: it starts once the rest is built
};

// The process ids of the adb servers that listen on 127.0.0.1:`port` ("adb -L tcp:PORT
// fork-server ..."), found in /proc.
std::vector<int> adbServerPids(int port);

}  // namespace kavori::testing
