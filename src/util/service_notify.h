// Telling the service manager about the process's state (systemd's notify protocol).
#pragma once

namespace doz::util {

// Tells systemd that start-up is done and the source runs (READY=1), so that a unit of
// Type=notify counts as started only now. Outside systemd (no NOTIFY_SOCKET in the
// environment) it does nothing. Never fails; thread-safe.
void notifyReady();

}  // namespace doz::util
