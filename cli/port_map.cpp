#include "cli/port_map.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/diagnostics.h"
#include "relay/free_port.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kavori::cli {
namespace {

using Key = std::pair<std::string, std::string>;
using nlohmann::json;

// While relays are being set up the map is written at most this often; flush() writes at once.
constexpr auto kWritePause = std::chrono::seconds(1);

// A file name as the tool has it (UTF-8), for the file system (on Windows its wide form).
std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

// A JSON string for any bytes (what is not UTF-8 becomes U+FFFD).
std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

Key keyOf(const RentalRecord& record) {
    return {record.name, record.remoteEndpoint()};
}

std::string phoneText(const Key& key) {
    return key.first + " (" + key.second + ")";
}

}  // namespace

std::shared_ptr<PortMap> PortMap::open(const std::string& file, std::set<int> adbPorts, Tell tell,
                                       PortSource draw) {
    std::shared_ptr<PortMap> map(new PortMap(file, std::move(adbPorts), std::move(tell),
                                             draw ? std::move(draw) : PortSource(drawStablePort)));
    std::error_code error;
    if (!std::filesystem::exists(pathOf(file), error)) {
        if (error) {
            throw PortMapError("the port map " + file + " cannot be looked at: " + error.message());
        }
        return map;  // written once the first phone has its port
    }
    std::ifstream in(pathOf(file), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        throw PortMapError("the port map " + file + " cannot be read");
    }
    const json parsed = json::parse(text.str(), nullptr, false);
    const auto notOurs = [&](const std::string& why) {
        return PortMapError("the port map " + file + " is not kavori-cli's port map (" + why +
                            "); name another file, or remove it");
    };
    if (parsed.is_discarded()) {
        throw notOurs("not JSON");
    }
    if (!parsed.is_object() || parsed.value("kavori_port_map", json()) != json(1)) {
        throw notOurs("no \"kavori_port_map\":1");
    }
    const json phones = parsed.value("phones", json());
    if (!phones.is_array()) {
        throw notOurs("no \"phones\" list");
    }
    MutexLock lock(map->m_mutex);
    if (parsed.contains("address")) {
        if (!parsed["address"].is_string()) {
            throw notOurs("\"address\" is not a text");
        }
        map->m_address = parsed["address"].get<std::string>();
    }
    for (const json& phone : phones) {
        const bool whole = phone.is_object() && phone.value("name", json()).is_string() &&
                           phone.value("remote", json()).is_string() &&
                           phone.value("port", json()).is_number_integer();
        if (!whole) {
            throw notOurs("a phone without a text \"name\" and \"remote\" and a whole \"port\"");
        }
        const long long port = phone["port"].get<long long>();
        if (port < 1 || port > 65535) {
            throw notOurs("port " + std::to_string(port) + " is no TCP port");
        }
        map->m_ports[{phone["name"].get<std::string>(), phone["remote"].get<std::string>()}] =
            static_cast<int>(port);
    }
    return map;
}

int PortMap::freshPort() {
    MutexLock lock(m_mutex);
    const auto kept = [this](int port) REQUIRES(m_mutex) {
        return std::any_of(m_ports.begin(), m_ports.end(),
                           [port](const auto& entry) { return entry.second == port; });
    };
    int port = m_draw();
    for (int tries = 0; tries < kMaxFailedPortDraws && kept(port); ++tries) {
        port = m_draw();
    }
    return port;
}

std::optional<int> PortMap::keptPort(const RentalRecord& record) {
    MutexLock lock(m_mutex);
    const Key key = keyOf(record);
    const auto found = m_ports.find(key);
    if (found == m_ports.end()) {
        return std::nullopt;
    }
    if (isEmulatorPort(found->second)) {
        m_refused[key] = "where adb looks for emulators";
        return std::nullopt;
    }
    if (m_adbPorts.count(found->second) != 0) {
        m_refused[key] = "an adb server's port";
        return std::nullopt;
    }
    if (!isRelayPort(found->second)) {
        m_refused[key] = "below 1024";
        return std::nullopt;
    }
    return found->second;
}

void PortMap::portTaken(const RentalRecord& record, const std::string& localHost, int port,
                        const std::string& whyNotKept) {
    std::optional<CliEvent> moved;
    std::optional<CliEvent> addressChanged;
    {
        MutexLock lock(m_mutex);
        const Key key = keyOf(record);
        if (!m_address.empty() && m_address != localHost && !m_addressTold) {
            m_addressTold = true;
            writeDiagnostic("Port map: the relays' address is " + localHost + " now, not " +
                            m_address + " as in " + m_file +
                            ": the ports stay, the serials change with the address");
            addressChanged = CliEvent{"address_changed", {{"from", m_address}, {"to", localHost}}};
        }
        if (m_address != localHost) {
            m_address = localHost;
            m_dirty = true;
        }
        const auto before = m_ports.find(key);
        const auto refused = m_refused.find(key);
        std::string why = whyNotKept;
        if (refused != m_refused.end()) {
            why = refused->second;
            m_refused.erase(refused);
        }
        if (before != m_ports.end() && before->second != port) {
            writeDiagnostic("Port map: " + phoneText(key) + " had port " +
                            std::to_string(before->second) + " (" +
                            (why.empty() ? "not bound" : why) + "); it gets port " +
                            std::to_string(port) + " now");
            moved = CliEvent{"port_moved",
                             {{"name", key.first},
                              {"remote", key.second},
                              {"from", before->second},
                              {"to", port},
                              {"endpoint", localHost + ":" + std::to_string(port)},
                              {"reason", why.empty() ? "not bound" : why}}};
        }
        if (before == m_ports.end() || before->second != port) {
            m_ports[key] = port;
            m_dirty = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_dirty && (!m_lastWrite || now - *m_lastWrite >= kWritePause)) {
            writeLocked();
        }
    }
    if (m_tell) {
        if (addressChanged) {
            m_tell(*addressChanged);
        }
        if (moved) {
            m_tell(*moved);
        }
    }
}

void PortMap::flush() {
    MutexLock lock(m_mutex);
    if (m_dirty) {
        writeLocked();
    }
}

bool PortMap::writeLocked() {
    m_lastWrite = std::chrono::steady_clock::now();
    const std::string temporary = m_file + ".writing";
    {
        std::ofstream out(pathOf(temporary), std::ios::binary | std::ios::trunc);
        out << text(m_address, m_ports);
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(pathOf(temporary), ignored);
            writeDiagnostic("Port map: " + temporary + " could not be written; " + m_file +
                            " stays as it was");
            return false;
        }
    }
    std::error_code error;
#ifdef _WIN32
    // The file is replaced in one step, as a rename does on POSIX.
    if (!MoveFileExW(pathOf(temporary).c_str(), pathOf(m_file).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
#else
    std::filesystem::rename(pathOf(temporary), pathOf(m_file), error);
#endif
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(pathOf(temporary), ignored);
        writeDiagnostic("Port map: " + m_file + " could not be replaced (" + error.message() +
                        "); it stays as it was");
        return false;
    }
    m_dirty = false;
    return true;
}

std::string PortMap::text(const std::string& address,
                          const std::map<std::pair<std::string, std::string>, int>& ports) {
    std::string out =
        "{\"kavori_port_map\": 1,\n \"address\": " + quoted(address) + ",\n \"phones\": [";
    bool first = true;
    for (const auto& [key, port] : ports) {
        out += first ? "\n" : ",\n";
        first = false;
        out += "  {\"name\": " + quoted(key.first) + ", \"remote\": " + quoted(key.second) +
               ", \"port\": " + std::to_string(port) + "}";
    }
    return out + "\n ]}\n";
}

}  // namespace kavori::cli
