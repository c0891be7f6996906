// The request-list source: replays a list of client addresses and URLs as synthetic
// traffic, again and again, with fingerprint records for page-like URLs.
#pragma once

#include <string_view>

#include "pipeline/source_context.h"
#include "util/result.h"

namespace doz::request_list {

inline constexpr std::string_view kUserAgent = "Dozorovudid/1.0";
// The host of every record: a name under a top-level domain reserved for tests and
// demonstrations (short enough to need no allocation of its own).
inline constexpr std::string_view kDemoHost = "demo.doz.test";
inline constexpr std::string_view kClientID = "vex";
inline constexpr std::string_view kFingerprintSubject = "fingerprints_vex";
// Addresses starting with this prefix (first two octets of a private network) always get
// the fixed fingerprint below, instead of their digest, and always have it published.
inline constexpr std::string_view kSpecialNetworkPrefix = "10.99.";
inline constexpr std::string_view kSpecialFingerprint = "d0d0cafe5eed5eed0b5e55ed0ddba11d";

// Runs the source until it fails; it never ends on its own.
//
// Each pass opens ctx.config.RequestsFile, reads it as space-separated records (field 1
// the client address, field 2 the URL, further fields ignored) and, per record: waits while
// the sink has no room (Outlet::waitToRead), then hands a Request (IpSrc = Source = address,
// Url, UserAgent, Host, CreatedAt = now) to ctx.outlet, which counts it; when the URL holds no "."
// publishes a Fingerprint (SHA-1 of the address in hex, or the fixed one for the special network)
// as JSON on "fingerprints_vex" through ctx.publishJSON, for the special network always and
// otherwise when ctx.random draws below 5 of 10 (a failing publish, e.g. without a connection, is
// ignored); and, when ctx.config.SleepFor exceeds 1 ns, sleeps through ctx.clock so that each
// accepted record takes at least SleepFor.
//
// Rejected records (CSV errors, fewer than two fields, a line longer than
// ctx.config.MaxLineBytes when that is positive, which is read past without being kept) are
// logged, skipped and neither counted nor paced. Seeds ctx.random from ctx.clock once at the
// start. Returns soon after ctx.stop is requested, also in the middle of a long line.
//
// Returns an Error (a set-up failure for the caller: log it and exit 1) when the file
// cannot be opened, at the first or any later pass: "Failed to open request file '%s': %s";
// when the path names no regular file (a directory, a device such as /dev/zero, a named
// pipe): "Failed to open request file '%s': not a regular file"; and when reading it fails,
// since such an error repeats at every attempt: "Failed to read request file '%s': %s".
util::Status replayFile(const pipeline::SourceContext& ctx);

}  // namespace doz::request_list
