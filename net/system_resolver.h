#pragma once

#include <memory>

#include "net/host_resolver.h"

namespace kavori {

// The real resolver: the machine's host name, looked up anew at every call, and the first IPv4
// address the system gives for it. Safe from any thread; never throws.
std::shared_ptr<HostResolver> makeSystemResolver();

}  // namespace kavori
