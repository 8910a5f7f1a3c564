#pragma once

#include <cstddef>
#include <functional>

namespace kavori {

constexpr std::size_t kWorkerStackSize = 256 * 1024;

// Starts `body` on a new detached thread with a small stack and a name (truncated to what the
// platform allows). Returns false, without running `body`, when the thread cannot be created.
// An exception that escapes `body` is swallowed at the thread's top: each body handles its own
// failures, this is the last line of defence. Nothing is ever joined.
bool startDetached(const char* name, std::function<void()> body,
                   std::size_t stackSize = kWorkerStackSize);

// Number of threads that startDetached has started and that have not yet finished.
int runningDetachedThreads();

}  // namespace kavori
