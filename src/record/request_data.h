// The stored form of a request record, with its conversions to and from `Request`, the
// ordering by time used by an ordered tree of records, and the path of its URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "record/grs.h"
#include "record/request.h"
#include "record/values.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace doz::record {

struct RequestData {
  std::string ID;  // left out of both forms when empty
  std::string Connection;
  std::string IpDst;
  uint32_t TcpSeq = 0;
  std::string XForwardedFor;
  std::string XRealIP;
  std::string Origin;
  uint32_t PortDst = 0;
  std::string Referer;
  std::string XRequestedWith;
  uint32_t PortSrc = 0;
  std::string Url;
  std::string Reverse;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  Instant CreatedAt;
  Instant SortTime;  // in memory only: in no written form, not used by Less
  std::string IpSrc;
  std::string Method;
  std::string UserAgent;
  std::string Accept;
  std::string Cookie;
  std::string Host;
  std::string HostName;
  std::string Protocol;
  std::string Source;
  std::string Via;
  AnyMap DataRaw;  // never created: null
  uint64_t Weight = 0;
  GRS Grs;

  // True when this record's CreatedAt lies strictly before the other's (zones ignored).
  // Records with equal times are neither less than each other: an ordered tree keeps one.
  bool Less(const RequestData& other) const { return CreatedAt.before(other.CreatedAt); }
  // The URL up to its first "?" (the whole URL when it has none).
  std::string_view Path() const;
};

// Copies the 24 fields of the same names; CreatedAt becomes the instant of the nanosecond
// count, in the process's local zone. Never fails.
RequestData ToRequestData(const Request& request);
// Copies the 24 fields back; CreatedAt as nanoseconds since the epoch, whatever the zone
// (times outside the 64-bit nanosecond range, before 1677 or after 2262, wrap around).
// ID, SortTime, HostName, DataRaw, Weight and Grs are not carried over. Never fails.
Request ToRequest(const RequestData& data);

// Writes the JSON form (keys in declared order, SortTime never, "_id" only when ID is
// set). Fails when a time lies outside the years 0..9999; the writer must then be
// discarded.
[[nodiscard]] util::Status writeJSON(util::JsonWriter& out, const RequestData& data);
util::Result<std::string> toJSON(const RequestData& data);

}  // namespace doz::record
