// The browser-fingerprint record: ties a client address and URL to a fingerprint value.
// The request-list source publishes it as JSON.
#pragma once

#include <memory>
#include <string>

#include "record/geoip_record.h"
#include "record/grs.h"
#include "record/values.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace doz::record {

struct Fingerprint {
  std::string ClientID;
  std::string Remote;
  std::string Url;
  std::string Fingerprint;
  Instant CreatedAt;
  std::string Source;
  std::string XForwardedFor;
  std::string XRealIP;
  std::string XVexIP;
  std::shared_ptr<const record::GRS> Grs;      // absent: null
  std::shared_ptr<const record::GeoIP> GeoIP;  // absent: null
  AnyMap Data;                                 // never created: null
  bool Bot = false;
};

// Writes the JSON form, keys in declared order: "cid", "remote", "url", "fp",
// "created_at", "source", "x-forwarded-for", "x-real-ip", "x-vex-ip", "grs", "geoip",
// "data", "b". Fails when a time lies outside the years 0..9999; the writer must then be
// discarded.
[[nodiscard]] util::Status writeJSON(util::JsonWriter& out, const Fingerprint& fp);
util::Result<std::string> toJSON(const Fingerprint& fp);

}  // namespace doz::record
