// The configuration file: a TOML document whose top-level keys are Config field names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.h"
#include "util/result.h"

namespace doz::settings {

// Overlays `document` onto `config`. The document is parsed whole first: a syntax error
// changes nothing and reads "Near line <n> (last key parsed '<key>'): <reason>" (the key
// path of the last key before the failing line, empty when none is known).
//
// Top-level keys are then applied in the order they appear in the document. A key sets
// the field of its name (findTomlKey: exact, else ignoring case); keys and tables that
// name no field are ignored. bool fields take a boolean, string fields a string,
// SnapshotLen an integer; duration fields take a string in the duration grammar, and any
// other scalar is turned into text first (integer: decimal; float: six decimals;
// boolean: true/false; date and time: RFC 3339 text) and then parsed, so only 0 passes.
// The first key of the wrong type stops the overlay with an error naming the field and
// the expected and found types ("toml: type mismatch for SnapshotLen: expected integer
// but found string"); a bad duration stops it with the duration error and leaves that
// field zero. Keys applied before the failing one keep their new values.
//
// When `unknown_keys` is given, the top-level keys and tables that name no setting are
// appended to it in document order (control bytes written as \xNN), also when a later key
// fails; a document that does not parse adds none.
//
// All errors are of kind Invalid. Never throws on any document bytes (short of running
// out of memory). The messages never contain the value of a secret setting.
util::Status overlayToml(std::string_view document, Config& config,
                         std::vector<std::string>* unknown_keys = nullptr);

// The largest configuration file read; no settings file comes near it.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

// Reads the file at `path` and overlays it as overlayToml does. A file that cannot be
// read is an Io error with the system's error text (strerror) and changes nothing; so is
// a path that is not a regular file ("not a regular file": a directory, a device, a FIFO,
// which is never waited on) and a file larger than kMaxConfigFileBytes ("larger than 1 MiB").
util::Status overlayTomlFile(const std::string& path, Config& config,
                             std::vector<std::string>* unknown_keys = nullptr);

}  // namespace doz::settings
