#pragma once

#include <chrono>
#include <string>

namespace kavori {

// Whether a phone's remote endpoint takes a plain TCP connection within `bound` (the name
// look-up before it blocks as long as the system's resolver takes); the connection is closed at
// once. Never throws; any thread.
bool phoneAnswers(const std::string& host, int port, std::chrono::milliseconds bound);

}  // namespace kavori
