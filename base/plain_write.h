#pragma once

#include <string_view>

namespace kavori {

// Writes all of `bytes` to descriptor `fd` with plain blocking writes, bypassing stdio, so that
// no stdio lock is ever held by a writer that a full or unread pipe has stopped; a write cut
// short by a signal goes on. Blocks for as long as the reader makes it: call it only on a thread
// nobody waits on without a bound. False when the descriptor takes no more (closed, an error, a
// GUI program without a console). The descriptor's blocking mode is never changed. Any thread.
bool writeWhole(int fd, std::string_view bytes);

}  // namespace kavori
