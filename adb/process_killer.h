#pragma once

#include <chrono>
#include <string>

#include "adb/kill_command.h"
#include "adb/process_runner.h"

namespace kavori {

// The platform's command that ends every process of a name at once:
// Windows "taskkill /IM NAME /F", with taskkill.exe named by its whole path in the system folder
// (GetSystemDirectory, %SystemRoot%\System32), so no search finds another first; elsewhere "pkill
// -KILL -x -U UID NAME" for the processes of the user running the tool (UID is its real user id),
// so other users' processes are never touched.
KillCommand defaultKillCommand();

// Runs `command` for `imageName` through `runner` (its standard output discarded) and blocks until
// it has ended, or until `deadline` has passed (it is then killed). Whether anything was ended is
// not looked at; a command that cannot be started does nothing, and so does an empty image name.
// Never throws. Any thread may call it.
//
// On Linux the name handed to the command is the pattern that pkill -x needs to match exactly the
// processes whose name is `imageName`: the kernel keeps only the first 15 bytes of an executable's
// file name as the process name, so a longer image name is cut to those 15 bytes (every process
// whose file name starts with them is then ended), and regular-expression characters in it are
// escaped, so "a.b" ends "a.b" and not "axb".
void endProcessesByImageName(ProcessRunner& runner, const KillCommand& command,
                             const std::string& imageName, std::chrono::milliseconds deadline);

// The same for the tool's own image name, the close's last step: through runner.runLast, so the
// runner's other children are ended first and none starts until the command has run (none then
// outlives the hard kill of the tool itself). Never throws.
void endOwnImageName(ProcessRunner& runner, const KillCommand& command,
                     const std::string& imageName, std::chrono::milliseconds deadline);

}  // namespace kavori
