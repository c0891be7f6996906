// Download and verification of the city database archive (steps that run without the
// record's lock). Thread-safe: every call makes its own transfer.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::geoip {

// The whole body of a GET of `url`, whatever its HTTP status. Transfer errors carry curl's
// text (Unavailable).
util::Result<std::string> httpGet(const std::string& url);

// The MD5 digest of `data` in 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view data);

// Fetches the checksum text from `base` + kChecksumPath, then the archive from `base` +
// kArchivePath, and returns the archive bytes when the checksum text equals their MD5 digest
// exactly (no trimming). Errors: the transfer's, or "checksum mismatch: <checksum text> !=
// <digest>" (Invalid).
util::Result<std::string> downloadVerifiedArchive(std::string_view base);

}  // namespace doz::geoip
