#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "base/mutex.h"
#include "cli/event_lines.h"
#include "relay/free_port.h"
#include "session/environment.h"

namespace kavori::cli {

// A port map that cannot be read or is not one: the message says which file and why.
class PortMapError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// kavori-cli run --port-map FILE: each phone's relay keeps its port from one run to the next, so
// that its adb serial stays. A phone is known by the service's name for it together with its
// remote endpoint. The file is JSON:
//   {"kavori_port_map":1,"address":"127.0.1.1","phones":[{"name":"...","remote":"h:p","port":N}]}
// read once at the start and written again, whole, through a temporary file and a rename (never
// truncated in place), when a phone got a port it did not have before: at most once a second
// while relays are being set up, and at once by flush(). A kept port is not used when it lies in
// 5554-5585 or is an adb server's port, or when it cannot be bound now: the phone gets a fresh
// one, and a line and a "port_moved" event say so. A relay address other than the one the map was
// written with gets one line and an "address_changed" event (the serials change with it). Any
// thread.
class PortMap final : public RelayPortKeeper {
  public:
    using Tell = std::function<void(const CliEvent&)>;

    // Reads `file`; a missing file is an empty map. Throws PortMapError.
    // `draw` gives the candidates of freshPort (by default drawStablePort: below the ports the
    // systems hand to outgoing connections).
    static std::shared_ptr<PortMap> open(const std::string& file, std::set<int> adbPorts, Tell tell,
                                         PortSource draw = PortSource());

    std::optional<int> keptPort(const RentalRecord& record) override;
    void portTaken(const RentalRecord& record, const std::string& localHost, int port,
                   const std::string& whyNotKept) override;
    // Writes the map now if it changed since it was last written; a failed write leaves the file
    // as it was, and a line says why.
    // A candidate from `draw` that no phone of the map keeps (after 1,000 kept ones in a row,
    // the next candidate whatever it is).
    int freshPort() override;
    void flush() override;

    // The whole file's text for `address` and phones keyed by name and remote endpoint.
    static std::string text(const std::string& address,
                            const std::map<std::pair<std::string, std::string>, int>& ports);

  private:
    PortMap(std::string file, std::set<int> adbPorts, Tell tell, PortSource draw)
        : m_file(std::move(file)),
          m_adbPorts(std::move(adbPorts)),
          m_tell(std::move(tell)),
          m_draw(std::move(draw)) {}
    bool writeLocked() REQUIRES(m_mutex);

    const std::string m_file;
    const std::set<int> m_adbPorts;
    const Tell m_tell;
    const PortSource m_draw;
    Mutex m_mutex;
    std::string m_address GUARDED_BY(m_mutex);
    std::map<std::pair<std::string, std::string>, int> m_ports GUARDED_BY(m_mutex);
    // Why a kept port was not offered to the relay, by phone, until its new port is taken.
    std::map<std::pair<std::string, std::string>, std::string> m_refused GUARDED_BY(m_mutex);
    bool m_dirty GUARDED_BY(m_mutex) = false;
    bool m_addressTold GUARDED_BY(m_mutex) = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastWrite GUARDED_BY(m_mutex);
};

}  // namespace kavori::cli
