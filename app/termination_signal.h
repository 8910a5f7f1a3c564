#pragma once

namespace kavori {

// Has SIGTERM, SIGINT and SIGHUP end the event loop (as closing the window does), so that the
// tool leaves by its usual way out: children ended, diagnostics drained. Call once on the GUI
// thread after the application object exists. Nothing on Windows (no such signals there).
void quitEventLoopOnTerminationSignals();

}  // namespace kavori
