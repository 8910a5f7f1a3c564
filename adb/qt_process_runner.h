#pragma once

#include <memory>

#include "adb/process_runner.h"

namespace kavori {

// A ProcessRunner on QProcess. Each run creates, starts and waits for its QProcess on the calling
// thread, which may be any thread: the GUI thread or a plain thread without an event loop, many at
// once. The child gets no input (its standard input is the null device), its error output is
// discarded, and on Windows it is created with CREATE_NO_WINDOW. A program given with a directory
// part is taken relative to the working directory; a bare name is looked up in PATH.
// ChildOutput::PassThrough writes the child's standard output, once it has ended, as diagnostic
// lines (one per line of output). The run blocks until the child has ended or its deadline has
// passed (the child is then killed and reaped, a bounded wait). A program that cannot be started
// gives started == false and the reason in `error`. endChildren and shutDown kill every child it
// started that has not been reaped, also one forked but not yet exec'd.
std::shared_ptr<ProcessRunner> makeQtProcessRunner();

}  // namespace kavori
