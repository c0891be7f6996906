// Building the settings record at start-up, and printing it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "settings/command_line.h"
#include "settings/config.h"

namespace doz::settings {

// What reading the settings found, for callers that report instead of log.
struct LoadedConfig {
  Config config;
  // Each line loadConfig would log, without its line break: "<path>: <error>".
  std::vector<std::string> errors;
  // Top-level keys of the file that set no setting, in document order, control bytes
  // written as \xNN. Empty when the file did not parse.
  std::vector<std::string> unknown_keys;
  // Whether a file was named and could be queried (loadConfig prints only then).
  bool file_found = false;
};

// The words for a key of the file at `path` that sets nothing, with the setting it was most
// likely meant for when one is close (closestTomlKey). As a run logs it (`ignored`):
//   <path>: unknown key "NginxLogFormatt" (ignored; did you mean NginxLogFormat?)
//   <path>: unknown key "Extra" (ignored)
// and as a check refuses it:
//   <path>: unknown key "NginxLogFormatt" (did you mean NginxLogFormat?)
//   <path>: unknown key "Extra"
std::string unknownKeyMessage(const std::string& path, const std::string& key, bool ignored);

// Steps 1 to 4 of loadConfig below, with the log lines returned instead of logged and the
// file's unknown keys listed. Prints nothing and logs nothing.
LoadedConfig readConfig(const CommandLine& command_line);

// The settings for this run:
//   1. a copy of the option values (defaults included);
//   2. without -config: that copy, nothing printed;
//   3. when the -config path cannot be queried (stat): logs "<path>: <system error>" and
//      returns the option values, nothing printed;
//   4. overlays the TOML file (toml_overlay.h); a read, syntax, type or duration error is
//      logged as "<path>: <error>" and the result keeps what the overlay applied; each key
//      that sets nothing is logged as unknownKeyMessage says and the run goes on;
//   5. when Quiet is then false, prints the settings to `out` (printConfig).
// Never fails. Call once, on the main thread, before any other thread starts.
Config loadConfig(const CommandLine& command_line, std::ostream& out);

// Writes the settings printout: one "Label:<blanks>value" line per setting in the fixed
// printout order, the value starting in column 24. Secrets print as eight asterisks when
// set and as nothing when empty; URLs print with the passwords in them masked.
void printConfig(const Config& config, std::ostream& out);

}  // namespace doz::settings
