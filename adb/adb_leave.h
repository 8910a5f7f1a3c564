#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/deadline.h"

namespace kavori {

// Disconnects every endpoint from its server through adb's host protocol ("host:disconnect:EP"
// to 127.0.0.1:PORT; no adb client, the servers keep running), a few at once per server and
// every server at the same time, then looks again (twice in all: a connect under way in a
// server may finish after the first pass). `byPort`: the endpoints of each server's port.
// Gives up at `until`. Returns the endpoints still in adb then, after a diagnostic line that
// names how many. Blocks; any thread.
std::vector<std::string> leaveAdbServers(const std::map<int, std::vector<std::string>>& byPort,
                                         const Deadline& until);

}  // namespace kavori
