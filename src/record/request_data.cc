#include "record/request_data.h"

namespace doz::record {

std::string_view RequestData::Path() const {
  std::string_view url = Url;
  return url.substr(0, url.find('?'));
}

RequestData ToRequestData(const Request& r) {
  RequestData d;
  d.Connection = r.Connection;
  d.IpDst = r.IpDst;
  d.TcpSeq = r.TcpSeq;
  d.XForwardedFor = r.XForwardedFor;
  d.XRealIP = r.XRealIP;
  d.Origin = r.Origin;
  d.PortDst = r.PortDst;
  d.Referer = r.Referer;
  d.XRequestedWith = r.XRequestedWith;
  d.PortSrc = r.PortSrc;
  d.Url = r.Url;
  d.Reverse = r.Reverse;
  d.AcceptEncoding = r.AcceptEncoding;
  d.AcceptLanguage = r.AcceptLanguage;
  d.CreatedAt = Instant::localFromUnixNanos(r.CreatedAt);
  d.IpSrc = r.IpSrc;
  d.Method = r.Method;
  d.UserAgent = r.UserAgent;
  d.Accept = r.Accept;
  d.Cookie = r.Cookie;
  d.Host = r.Host;
  d.Protocol = r.Protocol;
  d.Source = r.Source;
  d.Via = r.Via;
  return d;
}

Request ToRequest(const RequestData& d) {
  Request r;
  r.Url = d.Url;
  r.Reverse = d.Reverse;
  r.IpSrc = d.IpSrc;
  r.IpDst = d.IpDst;
  r.PortSrc = d.PortSrc;
  r.PortDst = d.PortDst;
  r.TcpSeq = d.TcpSeq;
  r.CreatedAt = d.CreatedAt.unixNanos();
  r.XForwardedFor = d.XForwardedFor;
  r.XRealIP = d.XRealIP;
  r.Method = d.Method;
  r.Origin = d.Origin;
  r.Referer = d.Referer;
  r.UserAgent = d.UserAgent;
  r.Source = d.Source;
  r.Host = d.Host;
  r.Protocol = d.Protocol;
  r.Connection = d.Connection;
  r.XRequestedWith = d.XRequestedWith;
  r.AcceptEncoding = d.AcceptEncoding;
  r.AcceptLanguage = d.AcceptLanguage;
  r.Accept = d.Accept;
  r.Cookie = d.Cookie;
  r.Via = d.Via;
  return r;
}

util::Status writeJSON(util::JsonWriter& out, const RequestData& d) {
  auto text = [&out](std::string_view key, std::string_view value) {
    out.key(key);
    out.string(value);
  };
  auto number = [&out](std::string_view key, uint64_t value) {
    out.key(key);
    out.unsignedInteger(value);
  };
  out.beginObject();
  if (!d.ID.empty()) text("_id", d.ID);
  text("connection", d.Connection);
  text("ip_dst", d.IpDst);
  number("tcp_seq", d.TcpSeq);
  text("x_forwarded_for", d.XForwardedFor);
  text("x_real_ip", d.XRealIP);
  text("origin", d.Origin);
  number("port_dst", d.PortDst);
  text("referer", d.Referer);
  text("x_requested_with", d.XRequestedWith);
  number("port_src", d.PortSrc);
  text("url", d.Url);
  text("reverse", d.Reverse);
  text("accept_encoding", d.AcceptEncoding);
  text("accept_language", d.AcceptLanguage);
  out.key("created_at");
  if (auto s = d.CreatedAt.writeJSON(out); !s) return s;
  text("ip_src", d.IpSrc);
  text("method", d.Method);
  text("user_agent", d.UserAgent);
  text("accept", d.Accept);
  text("cookie", d.Cookie);
  text("host", d.Host);
  text("hostname", d.HostName);
  text("protocol", d.Protocol);
  text("source", d.Source);
  text("via", d.Via);
  out.key("data_raw");
  writeAnyMap(out, d.DataRaw);
  number("weight", d.Weight);
  out.key("grs");
  if (auto s = writeJSON(out, d.Grs); !s) return s;
  out.endObject();
  return {};
}

util::Result<std::string> toJSON(const RequestData& d) {
  util::JsonWriter out;
  if (auto s = writeJSON(out, d); !s) return s.error();
  return out.take();
}

}  // namespace doz::record
