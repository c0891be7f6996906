// -check: the options and the configuration file are read and checked, and nothing is
// opened (no NATS connection, no capture, no file follows), so a service manager can run it
// before every start.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "settings/command_line.h"
#include "settings/load_config.h"

namespace doz::app {

// What the check below finds in settings read by settings::readConfig, one line each,
// without the "error: " / "warning: " prefix. Opens nothing; thread-safe.
struct ConfigFindings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
ConfigFindings checkConfig(const settings::CommandLine& command_line,
                           const settings::LoadedConfig& loaded);

// The lines a run logs as it starts, once the settings are read: the command line's
// unread_warning, then (except for -check-format, whose check names what it misses)
// sourceWarnings. Pure.
std::vector<std::string> startWarnings(const settings::CommandLine& command_line,
                                       const settings::Config& config);

// Reads the settings as a run would (settings::readConfig) and writes to `out` the settings
// printout (whatever Quiet says; secrets and URL passwords masked), then checks:
//   errors   - every line a run would log while reading the file (unreadable, not a
//              regular file, too large, TOML syntax, a wrong type, a bad duration); keys
//              of the file that set nothing (settings::unknownKeyMessage: a run ignores
//              them, but a misspelt key leaves its setting at the default);
//              settings::validateConfig; no NATS URL and no log-service key; the
//              log-service settings when a key is set; an unreadable NatsCA; for live
//              capture, a filter that does not compile (capture::checkFilter); a metrics
//              address that is not HOST:PORT (metrics_endpoint::splitHostPort; the port is not
//              bound);
//   warnings - arguments after the options that nothing reads (CommandLine::
//              unread_warning), a configuration that selects no source, what
//              sourceWarnings says (several sources set, an nginx log without its format),
//              a Protocol other than http and ajp13 for live capture.
// Each finding is one line on `err` ("error: ..." / "warning: ..."). Without errors,
// writes "configuration ok" to `out` and returns 0; else writes a closing line to `err`
// and returns 1. Warnings alone do not fail.
int runConfigCheck(const settings::CommandLine& command_line, std::ostream& out, std::ostream& err);

}  // namespace doz::app
