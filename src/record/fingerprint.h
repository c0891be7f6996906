// The browser-fingerprint record: ties a client address and URL to a fingerprint value.
// The request-list source publishes it as JSON.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// Document-database keys, in declared order.
namespace fingerprint_bson {
inline constexpr std::string_view kClientID = "cid";
inline constexpr std::string_view kRemote = "remote";
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kFingerprint = "fp";
inline constexpr std::string_view kCreatedAt = "created_at";
inline constexpr std::string_view kSource = "source";
inline constexpr std::string_view kXForwardedFor = "x_forwarded_for";
inline constexpr std::string_view kXRealIP = "x_real_ip";
inline constexpr std::string_view kXVexIP = "x_vex_ip";
inline constexpr std::string_view kGrs = "grs";
inline constexpr std::string_view kGeoIP = "geoip";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kBot = "bot";
}  // namespace fingerprint_bson

// Keys when the record arrives as an HTML form, in declared order.
namespace fingerprint_form {
inline constexpr std::string_view kClientID = "cid";
inline constexpr std::string_view kRemote = "remote";
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kFingerprint = "fp";
inline constexpr std::string_view kCreatedAt = "created_at";
inline constexpr std::string_view kSource = "source";
inline constexpr std::string_view kXForwardedFor = "x_forwarded_for";
inline constexpr std::string_view kXRealIP = "x_real_ip";
inline constexpr std::string_view kXVexIP = "x_vex_ip";
inline constexpr std::string_view kGrs = "grs";
inline constexpr std::string_view kGeoIP = "geoip";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kBot = "b";
}  // namespace fingerprint_form

}  // namespace doz::record
