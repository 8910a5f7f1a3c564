#pragma once

#include <string>

namespace kavori::testing {

// A path of the build machine as a Windows program sees it: a Linux path ("/work/build/x.exe"),
// as the cross build writes them into the tests, becomes "Z:\work\build\x.exe" (wine maps the
// Linux root to drive Z:); a Windows path only gets backslashes.
std::string windowsPath(const std::string& path);

// The value of an environment variable that scripts/test-windows sets for these tests (the
// simulator's address, the adb server's port, ...). Fails the calling test, with the name of the
// variable, when it is missing: these tests are meant to run with their peers, not without them.
std::string requiredEnvironment(const char* name);

}  // namespace kavori::testing
