#pragma once

#include <memory>

#include "adb/process_runner.h"

namespace kavori {

// A ProcessRunner on posix_spawn (POSIX only), for any thread, many at once. Unlike fork, the
// spawn copies none of the tool's memory map; started from a spawn helper, it copies none of the
// tool's descriptors either, so a child costs the same in a tool that holds a thousand relays as
// in an empty one. The child gets the null device as standard input and
// error output and no ignored SIGPIPE. With glibc 2.34 or later it inherits no descriptor beyond
// its three standard streams (posix_spawn_file_actions_addclosefrom_np); with an older C library
// it inherits those of the tool's descriptors that were opened without close-on-exec (the tool
// opens its own with it, but a library may not). On Linux the children start from the process's
// spawn helpers (SpawnHelper), which hold few descriptors, and from the tool itself while none
// answers. A bare program name is looked up in PATH once and its place kept. The run
// waits for the child's end (not for its output to close: a daemon it leaves behind may hold that),
// reading its output meanwhile, and kills and reaps it at its deadline with a diagnostic line.
// ChildOutput::PassThrough writes the output, once the child has ended, as diagnostic lines. A
// program that cannot be started gives started == false and the reason in `error`.
std::shared_ptr<ProcessRunner> makeSpawnProcessRunner();

}  // namespace kavori
