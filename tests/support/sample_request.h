// A request record with every field set, for tests that need all of them present.
#pragma once

#include "record/request.h"

namespace doz::test {

inline record::Request everyFieldRequest() {
  record::Request r;
  r.Url = "/index.html?q=1";
  r.Reverse = "rev";
  r.IpSrc = "192.0.2.1";
  r.IpDst = "2001:db8::1";
  r.PortSrc = 51000;
  r.PortDst = 80;
  r.TcpSeq = 4294967295u;
  r.CreatedAt = 1700000000123456789;
  r.XForwardedFor = "198.51.100.7";
  r.XRealIP = "198.51.100.8";
  r.Method = "GET";
  r.Origin = "https://example.com";
  r.Referer = "https://example.com/";
  r.UserAgent = "curl/7.88.1";
  r.Source = "198.51.100.7";
  r.Host = "example.com";
  r.Protocol = "HTTP/1.1";
  r.Connection = "keep-alive";
  r.XRequestedWith = "XMLHttpRequest";
  r.AcceptEncoding = "gzip";
  r.AcceptLanguage = "en";
  r.Accept = "*/*";
  r.Cookie = "a=b";
  r.Via = "1.1 proxy";
  return r;
}

}  // namespace doz::test
