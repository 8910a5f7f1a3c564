// The system's adb on a private server, driven through the tool's commands.
#include <gtest/gtest.h>

#include "adb_commands.h"
#include "adb_server.h"
#include "diagnostic_capture.h"
#include "qt_process_runner.h"

namespace kavori {
namespace {

TEST(RealAdb, PlaceholderUntilSim) { SUCCEED(); }

}  // namespace
}  // namespace kavori
