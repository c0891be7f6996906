#include "logs/formats/apache_entry.h"

#include <string_view>

namespace doz::logs {

void AccessLogEntry::clear() {
  for (std::string* s : {&VirtualHost, &ClientHost, &RemoteUser, &User, &Request, &Referer,
                         &UserAgent, &ForwardedFor, &RequestURI, &Protocol, &Method}) {
    s->clear();
  }
  Time.reset();
  Status = 0;
  Size = 0;
  RequestTime.reset();
  AppTime.reset();
  TakenSec.reset();
}

record::Request apacheEntryToRequest(const AccessLogEntry& entry, bool use_forwarded_for,
                                     int64_t created_at) {
  record::Request r;
  apacheEntryToRequest(entry, use_forwarded_for, created_at, r);
  return r;
}

AccessLogFields fieldsOf(const AccessLogEntry& entry) {
  return AccessLogFields{
      .VirtualHost = entry.VirtualHost,
      .ClientHost = entry.ClientHost,
      .RemoteUser = entry.RemoteUser,
      .User = entry.User,
      .Time = entry.Time,
      .Request = entry.Request,
      .Status = entry.Status,
      .Size = entry.Size,
      .Referer = entry.Referer,
      .UserAgent = entry.UserAgent,
      .ForwardedFor = entry.ForwardedFor,
      .RequestURI = entry.RequestURI,
      .Protocol = entry.Protocol,
      .Method = entry.Method,
  };
}

void apacheEntryToRequest(const AccessLogEntry& entry, bool use_forwarded_for, int64_t created_at,
                          record::Request& r) {
  apacheEntryToRequest(fieldsOf(entry), use_forwarded_for, created_at, r);
}

void apacheEntryToRequest(const AccessLogFields& entry, bool use_forwarded_for, int64_t created_at,
                          record::Request& r) {
  std::string_view address = entry.ClientHost;
  if (use_forwarded_for && !entry.ForwardedFor.empty()) address = entry.ForwardedFor;
  address = address.substr(0, address.find(','));
  std::string_view host = entry.VirtualHost;
  host = host.substr(0, host.find(':'));

  record::setText(r.Url, entry.RequestURI);
  record::setText(r.Method, entry.Method);
  record::setText(r.Protocol, entry.Protocol);
  record::setText(r.IpSrc, address);
  record::setText(r.Origin, address);
  record::setText(r.Source, address);
  record::setText(r.Host, host);
  record::setText(r.Referer, entry.Referer);
  record::setText(r.UserAgent, entry.UserAgent);
  record::setText(r.XForwardedFor, entry.ForwardedFor);
  r.CreatedAt = created_at;
}

}  // namespace doz::logs
