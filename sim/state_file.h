#pragma once

#include <string>
#include <vector>

#include "sim/scenario.h"

namespace kavori::sim {

// Replaces `path` with `content` in one step: the bytes go to a temporary file in the same folder,
// which is then renamed over `path`, so a reader sees the old file or the whole new one. Throws
// std::runtime_error naming the path and the system's reason on failure (the temporary file is
// removed). The new file gets `mode` (permission bits), whatever the process's umask.
void writeFileAtomically(const std::string& path, const std::string& content, unsigned mode = 0644);

// Names of phone `index` as its adb banner gives them.
std::string phoneSerialName(int index);  // "kavori_N"
std::string phoneModel(int index);       // "Kavori_Phone_N"

// The state document that scripts and tests read:
// {"pid": 123, "http_port": 8787, "base_url": "http://127.0.0.1:8787/",
//  "phones": [{"index": 0, "endpoint": "127.0.0.1:8788", "port": 8788,
//              "serial_name": "kavori_0", "model": "Kavori_Phone_0"}, ...]}
Json stateDocument(int pid, int httpPort, const std::vector<int>& phonePorts);

// "http://127.0.0.1:PORT/"
std::string baseUrlFor(int httpPort);

// "127.0.0.1:PORT"
std::string loopbackEndpoint(int port);

}  // namespace kavori::sim
