#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adb/device_listing.h"
#include "adb/process_runner.h"

namespace kavori {

// The four things the tool asks of adb, each one run of the adb program through a ProcessRunner
// (separate arguments, no shell, no input, error output discarded, the run awaited, the exit
// status not looked at). Holds no state of its own: any thread may call any member, many at once,
// and a copy may be dropped while disconnects started by disconnectAll are still running.
class AdbCommands {
  public:
    // `adbProgram` is run as given (see defaultAdbProgram()). The first command of the run for a
    // program is preceded by "adb start-server" (once per process, callers waiting their turn),
    // so that commands started together do not race to start adb's server.
    AdbCommands(std::shared_ptr<ProcessRunner> runner, std::string adbProgram);

    // "adb connect DEVICE" / "adb disconnect DEVICE": the device text is one argument, passed on
    // unchanged, whatever it holds. adb's standard output goes to the tool's own standard output
    // as diagnostic lines. Blocks until adb has ended. A missing adb does nothing; never throws.
    void connectDevice(const std::string& device) const;
    void disconnectDevice(const std::string& device) const;

    // "adb devices": blocks until adb has ended, writes every examined line of its output as a
    // diagnostic line and returns the TCP devices in listing order (parseTcpDeviceListing).
    // A missing adb gives an empty list and no diagnostic line. Throws AdbListingError when the
    // output is not plain ASCII (nothing is written then).
    std::vector<std::string> listTcpDevices() const;

    // Lists the TCP devices (blocking, as listTcpDevices) and starts one detached thread per
    // device that disconnects it; returns without waiting for them. Throws AdbListingError out of
    // the listing, before any disconnect has started. Should a thread not be creatable, that one
    // disconnect runs on the calling thread instead, so no device is left connected.
    void disconnectAll() const;

  private:
    std::shared_ptr<ProcessRunner> m_runner;
    std::string m_adbProgram;
};

}  // namespace kavori
