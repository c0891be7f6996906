// One read line of an Apache (common/combined, optional leading virtual host) or LTSV
// access log, and its mapping to the request record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record/request.h"

namespace doz::logs {

struct AccessLogEntry {
  std::string VirtualHost;
  std::string ClientHost;
  std::string RemoteUser;
  std::string User;
  std::optional<int64_t> Time;  // nanoseconds since the epoch; unset when unreadable
  std::string Request;          // the request text, e.g. "GET /a HTTP/1.1"
  int64_t Status = 0;
  uint64_t Size = 0;
  std::string Referer;
  std::string UserAgent;
  std::optional<double> RequestTime;
  std::optional<double> AppTime;
  std::optional<double> TakenSec;
  std::string ForwardedFor;  // LTSV only
  std::string RequestURI;
  std::string Protocol;
  std::string Method;

  // Back to the empty entry, keeping the strings' storage for the next line.
  void clear();
};

// An entry's texts in place: views into a read line (or into storage of the reader's, for
// quoted texts with escapes), or into an AccessLogEntry (fieldsOf). Valid while what they
// point into is unchanged.
struct AccessLogFields {
  std::string_view VirtualHost;
  std::string_view ClientHost;
  std::string_view RemoteUser;
  std::string_view User;
  std::optional<int64_t> Time;
  std::string_view Request;
  int64_t Status = 0;
  uint64_t Size = 0;
  std::string_view Referer;
  std::string_view UserAgent;
  std::string_view ForwardedFor;
  std::string_view RequestURI;
  std::string_view Protocol;
  std::string_view Method;
};
AccessLogFields fieldsOf(const AccessLogEntry& entry);

// The record of an entry: the address is the client host, or with `use_forwarded_for` a
// non-empty forwarded-for text, cut at its first comma; Host is the virtual host without
// its port; CreatedAt is `created_at` (nanoseconds since the epoch).
record::Request apacheEntryToRequest(const AccessLogEntry& entry, bool use_forwarded_for,
                                     int64_t created_at);
// The same, written into `r`, which must be empty (its texts keep their storage).
void apacheEntryToRequest(const AccessLogEntry& entry, bool use_forwarded_for, int64_t created_at,
                          record::Request& r);
void apacheEntryToRequest(const AccessLogFields& fields, bool use_forwarded_for, int64_t created_at,
                          record::Request& r);

}  // namespace doz::logs
