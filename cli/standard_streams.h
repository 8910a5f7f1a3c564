#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavori::cli {

// The program's own standard streams, written without stdio: no stdio lock is ever held by a
// thread that a full or unread pipe has stopped, so the way out, which never writes to them
// itself, cannot be made to wait behind such a thread. The descriptors are written as inherited:
// their blocking mode is never changed (it is shared with whoever else holds them, a shell's
// terminal say).

// POSIX: descriptors 0, 1 and 2 that are closed are opened on the null device, so that no
// socket or file the program opens later becomes one of them (a relay socket taking descriptor
// 1 would get the events). Call it first thing in main, before any thread starts. Nothing to do
// on Windows, where a missing stream has no handle and writes to it fail.
void openClosedStandardStreams();

// Writes all of `bytes` (UTF-8) to standard output; on a Windows console as UTF-16, which every
// console shows right whatever its code page. Blocks for as long as the reader makes it: call it
// only on a thread that nobody waits on without a bound. False when the output takes no more
// (closed, or an error).
bool writeStandardOutput(std::string_view bytes);

// The same for standard error (bytes as they are).
bool writeStandardError(std::string_view bytes);

// POSIX: a write to a closed standard output fails instead of raising SIGPIPE (for the commands
// that route no end signals). Nothing to do on Windows.
void failWritesToClosedOutput();

// The arguments after the program's name, in UTF-8. Windows hands main() its arguments in the
// system's legacy code page, where a Vietnamese folder name loses its letters: there they are
// read from the UTF-16 command line instead.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace kavori::cli
