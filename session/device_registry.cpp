#include "session/device_registry.h"

namespace kavori {

void DeviceRegistry::registerEndpoint(const std::string& token, const std::string& endpoint) {
    MutexLock lock(m_mutex);
    m_endpoints[token].push_back(endpoint);
}

std::vector<std::string> DeviceRegistry::endpointsOf(const std::string& token) const {
    MutexLock lock(m_mutex);
    auto it = m_endpoints.find(token);
    return it == m_endpoints.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace kavori
