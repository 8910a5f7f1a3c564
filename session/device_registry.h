#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace kavori {

// Token (line terminator removed) -> local relay endpoints opened for it, in the order they were
// opened. Append-only for the whole run. Safe to use from any thread.
class DeviceRegistry {
  public:
    // Creates the token's list when absent, then appends; the same endpoint twice gives two
    // entries.
    void registerEndpoint(const std::string& token, const std::string& endpoint);
    // A copy of the token's list, empty when the token has none. Work on the copy outside the lock.
    std::vector<std::string> endpointsOf(const std::string& token) const;

  private:
    mutable Mutex m_mutex;
    std::map<std::string, std::vector<std::string>> m_endpoints GUARDED_BY(m_mutex);
};

}  // namespace kavori
