#include "protocol/http/process_http.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

// The case tables name only the record fields they expect; the rest stay empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace doz::http {
namespace {

using record::Request;

// A record as the packet path hands it over: network fields only.
Request networkRecord() {
  Request r;
  r.IpSrc = "192.0.2.10";
  r.IpDst = "192.0.2.1";
  r.PortSrc = 50000;
  r.PortDst = 80;
  r.TcpSeq = 12345;
  r.CreatedAt = 1700000000000000000;
  return r;
}

// What a successful extraction adds on top of the network fields.
Request extracted(Request fields) {
  const Request net = networkRecord();
  fields.IpSrc = net.IpSrc;
  fields.IpDst = net.IpDst;
  fields.PortSrc = net.PortSrc;
  fields.PortDst = net.PortDst;
  fields.TcpSeq = net.TcpSeq;
  fields.CreatedAt = net.CreatedAt;
  fields.Source = net.IpSrc;
  return fields;
}

// Runs processHTTP over an exact-size heap copy, so AddressSanitizer sees any over-read.
util::Status extract(Request& request, std::string_view head) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[head.size() ? head.size() : 1]);
  std::copy(head.begin(), head.end(), copy.get());
  return processHTTP(request, std::span<const uint8_t>(copy.get(), head.size()));
}

// The buffer form of processHTTP, likewise over an exact-size heap copy.
std::optional<util::ErrorKind> extractInto(Request& request, std::string_view head,
                                           std::string& why) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[head.size() ? head.size() : 1]);
  std::copy(head.begin(), head.end(), copy.get());
  return processHTTP(request, std::span<const uint8_t>(copy.get(), head.size()), why);
}

struct Parsed {
  const char* name;
  std::string head;
  Request expected;  // before extracted()
};

TEST(ProcessHTTP, HeadsFillTheRecord) {
  const Parsed cases[] = {
      {"origin form with host",
       "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: shop.example\r\n\r\n",
       {.Url = "/a/b?x=1&y=2",
        .Method = "GET",
        .Origin = "shop.example",
        .Host = "shop.example",
        .Protocol = "HTTP/1.1"}},
      {"absolute url wins over host header and keeps its port",
       "GET http://other.example:8080/a HTTP/1.1\r\nHost: shop.example\r\n\r\n",
       {.Url = "http://other.example:8080/a",
        .Method = "GET",
        .Origin = "other.example:8080",
        .Host = "other.example:8080",
        .Protocol = "HTTP/1.1"}},
      {"absolute url scheme lower-cased, credentials dropped",
       "GET HTTP://user:pw@other.example/a?q HTTP/1.1\r\n\r\n",
       {.Url = "http://other.example/a?q",
        .Method = "GET",
        .Origin = "other.example",
        .Host = "other.example",
        .Protocol = "HTTP/1.1"}},
      {"missing host is no error",
       "GET / HTTP/1.0\r\nAccept: */*\r\n\r\n",
       {.Url = "/", .Method = "GET", .Protocol = "HTTP/1.0", .Accept = "*/*"}},
      {"bare line feeds",
       "GET /x HTTP/1.1\nHost: h\nUser-Agent: curl/8\n\n",
       {.Url = "/x",
        .Method = "GET",
        .Origin = "h",
        .UserAgent = "curl/8",
        .Host = "h",
        .Protocol = "HTTP/1.1"}},
      {"lower-case method kept",
       "get /x HTTP/1.1\r\n\r\n",
       {.Url = "/x", .Method = "get", .Protocol = "HTTP/1.1"}},
      {"unregistered token method",
       "PURGE! /x HTTP/1.1\r\n\r\n",
       {.Url = "/x", .Method = "PURGE!", .Protocol = "HTTP/1.1"}},
      {"odd but valid version",
       "GET /x HTTP/2.0\r\n\r\n",
       {.Url = "/x", .Method = "GET", .Protocol = "HTTP/2.0"}},
      {"version numbers up to a million, leading zeros allowed",
       "GET /x HTTP/1000000.000000001\r\n\r\n",
       {.Url = "/x", .Method = "GET", .Protocol = "HTTP/1000000.000000001"}},
      {"true-client-ip wins over x-forwarded-for",
       "GET / HTTP/1.1\r\nX-Forwarded-For: 203.0.113.7\r\nTrue-Client-IP: 198.51.100.9\r\n\r\n",
       {.Url = "/", .XForwardedFor = "198.51.100.9", .Method = "GET", .Protocol = "HTTP/1.1"}},
      {"true-client-ip wins even when it comes first",
       "GET / HTTP/1.1\r\nTrue-Client-Ip: 198.51.100.9\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n",
       {.Url = "/", .XForwardedFor = "198.51.100.9", .Method = "GET", .Protocol = "HTTP/1.1"}},
      {"first of repeated headers, not joined",
       "GET / HTTP/1.1\r\nX-Forwarded-For: 203.0.113.7\r\nX-Forwarded-For: 10.0.0.1\r\n"
       "Cookie: a=1\r\nCookie: b=2\r\n\r\n",
       {.Url = "/",
        .XForwardedFor = "203.0.113.7",
        .Method = "GET",
        .Protocol = "HTTP/1.1",
        .Cookie = "a=1"}},
      {"header names in any case",
       "GET / HTTP/1.1\r\nx-real-ip: 198.51.100.4\r\nX-FORWARDED-FOR: 1.2.3.4\r\n"
       "hOsT: h\r\nuser-AGENT: ua\r\n\r\n",
       {.Url = "/",
        .XForwardedFor = "1.2.3.4",
        .XRealIP = "198.51.100.4",
        .Method = "GET",
        .Origin = "h",
        .UserAgent = "ua",
        .Host = "h",
        .Protocol = "HTTP/1.1"}},
      {"name with a non-token byte matches nothing",
       "GET / HTTP/1.1\r\nUser Agent: ua\r\nReferer\x01: r\r\nX_Forwarded_For: 1\r\n"
       "X\rForwarded-For: 2\r\nCookie\x80: c\r\n\r\n",
       {.Url = "/", .Method = "GET", .Protocol = "HTTP/1.1"}},
      {"blanks before the colon dropped, value trimmed",
       "GET / HTTP/1.1\r\nReferer  :  \t http://r.example/ \t \r\n\r\n",
       {.Url = "/", .Method = "GET", .Referer = "http://r.example/", .Protocol = "HTTP/1.1"}},
      {"continuation lines join with one blank",
       "GET / HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n   (X11;\r\n\tLinux)  \r\nAccept: a\r\n\r\n",
       {.Url = "/",
        .Method = "GET",
        .UserAgent = "Mozilla/5.0 (X11; Linux)",
        .Protocol = "HTTP/1.1",
        .Accept = "a"}},
      {"line with empty name skipped",
       "GET / HTTP/1.1\r\n: nothing\r\nCookie: c\r\n\r\n",
       {.Url = "/", .Method = "GET", .Protocol = "HTTP/1.1", .Cookie = "c"}},
      {"empty value is present but empty",
       "GET / HTTP/1.1\r\nConnection:\r\n\r\n",
       {.Url = "/", .Method = "GET", .Protocol = "HTTP/1.1"}},
      {"all ten headers",
       "POST /f HTTP/1.1\r\nHost: h:81\r\nReferer: r\r\nConnection: keep-alive\r\n"
       "X-Forwarded-For: xff\r\nX-Real-IP: xri\r\nX-Requested-With: XMLHttpRequest\r\n"
       "Accept-Encoding: gzip\r\nAccept-Language: de\r\nUser-Agent: ua\r\nAccept: */*\r\n"
       "Cookie: k=v\r\nContent-Length: 4\r\n\r\nbody",
       {.Url = "/f",
        .XForwardedFor = "xff",
        .XRealIP = "xri",
        .Method = "POST",
        .Origin = "h:81",
        .Referer = "r",
        .UserAgent = "ua",
        .Host = "h:81",
        .Protocol = "HTTP/1.1",
        .Connection = "keep-alive",
        .XRequestedWith = "XMLHttpRequest",
        .AcceptEncoding = "gzip",
        .AcceptLanguage = "de",
        .Accept = "*/*",
        .Cookie = "k=v"}},
      {"body and pipelined request ignored",
       "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcGET /q HTTP/1.1\r\nHost: z\r\n\r\n",
       {.Url = "/p", .Method = "POST", .Protocol = "HTTP/1.1"}},
      {"raw bytes above 0x7f percent-encoded",
       "GET /caf\xc3\xa9?q=\xc3\xa9 HTTP/1.1\r\n\r\n",
       {.Url = "/caf%C3%A9?q=\xc3\xa9", .Method = "GET", .Protocol = "HTTP/1.1"}},
      {"escapes kept as received when the path is clean",
       "GET /a%2fb%7e HTTP/1.1\r\n\r\n",
       {.Url = "/a%2fb%7e", .Method = "GET", .Protocol = "HTTP/1.1"}},
      {"dirty path decoded and escaped again",
       "GET /%7e\"x%2f HTTP/1.1\r\n\r\n",
       {.Url = "/~%22x/", .Method = "GET", .Protocol = "HTTP/1.1"}},
      {"hash is part of path and query",
       "GET /a#b?c#d HTTP/1.1\r\n\r\n",
       {.Url = "/a%23b?c#d", .Method = "GET", .Protocol = "HTTP/1.1"}},
      {"empty query kept",
       "GET /a? HTTP/1.1\r\n\r\n",
       {.Url = "/a?", .Method = "GET", .Protocol = "HTTP/1.1"}},
      {"connect authority",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       {.Url = "//example.com:443",
        .Method = "CONNECT",
        .Origin = "example.com:443",
        .Host = "example.com:443",
        .Protocol = "HTTP/1.1"}},
      {"connect with a path is an origin form",
       "CONNECT /rpc HTTP/1.1\r\nHost: h\r\n\r\n",
       {.Url = "/rpc", .Method = "CONNECT", .Origin = "h", .Host = "h", .Protocol = "HTTP/1.1"}},
      {"asterisk target",
       "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       {.Url = "*", .Method = "OPTIONS", .Origin = "h", .Host = "h", .Protocol = "HTTP/1.1"}},
      {"equal repeated content-length accepted",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length:  3\r\n\r\nabc",
       {.Url = "/", .Method = "POST", .Protocol = "HTTP/1.1"}},
      {"chunked overrides content-length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nContent-Length: x\r\n\r\n",
       {.Url = "/", .Method = "POST", .Protocol = "HTTP/1.1"}},
      {"transfer-encoding ignored for http/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       {.Url = "/", .Method = "POST", .Protocol = "HTTP/1.0"}},
      {"carriage return inside a line is kept",
       "GET / HTTP/1.1\r\nCookie: a\rb\r\n\r\n",
       {.Url = "/", .Method = "GET", .Protocol = "HTTP/1.1", .Cookie = "a\rb"}},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = networkRecord();
    const util::Status status = extract(request, c.head);
    ASSERT_TRUE(status.isOk()) << status.message();
    EXPECT_EQ(request, extracted(c.expected)) << request.String();
  }
}

struct Failed {
  const char* name;
  std::string head;
  std::string message;  // after "Failed to parse HTTP header: "
  util::ErrorKind kind = util::ErrorKind::Invalid;
};

TEST(ProcessHTTP, FailuresLeaveTheRecordUntouched) {
  using util::ErrorKind;
  const Failed cases[] = {
      {"head cut off by the segment end", "GET /a HTTP/1.1\r\nHost: shop.example\r\nAccept: */",
       "unexpected EOF", ErrorKind::Incomplete},
      {"cut off right after a complete header line", "GET /a HTTP/1.1\r\nHost: x\r\n",
       "unexpected EOF", ErrorKind::Incomplete},
      {"cut off inside a folded value", "GET /a HTTP/1.1\r\nHost: x\r\n  ", "unexpected EOF",
       ErrorKind::Incomplete},
      {"request line without its line end", "GET /a HTTP/1.1", "unexpected EOF",
       ErrorKind::Incomplete},
      {"empty payload", "", "EOF", ErrorKind::Incomplete},
      {"response segment", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n",
       "invalid method \"HTTP/1.1\""},
      {"body segment", "lorem-ipsum dolor\r\nsit amet\r\n",
       "malformed HTTP request \"lorem-ipsum dolor\""},
      {"binary data", std::string("\x16\x03\x01\x02\x00\x01\x00", 7),
       "malformed HTTP request \"\\x16\\x03\\x01\\x02\\x00\\x01\\x00\""},
      {"empty method", " / HTTP/1.1\r\n\r\n", "invalid method \"\""},
      {"tab in method", "G\tT / HTTP/1.0\r\n\r\n", "invalid method \"G\\tT\""},
      {"bad version", "GET / HTTP/1.x\r\n\r\n", "malformed HTTP version \"HTTP/1.x\""},
      {"lower-case version", "GET / http/1.1\r\n\r\n", "malformed HTTP version \"http/1.1\""},
      {"version too large", "GET / HTTP/1000001.0\r\n\r\n",
       "malformed HTTP version \"HTTP/1000001.0\""},
      {"signed version", "GET / HTTP/+1.1\r\n\r\n", "malformed HTTP version \"HTTP/+1.1\""},
      {"blank after version", "GET / HTTP/1.1 \r\n\r\n", "malformed HTTP version \"HTTP/1.1 \""},
      {"bare cr at end keeps cr in version", "GET / HTTP/1.1\r",
       "malformed HTTP version \"HTTP/1.1\\r\""},
      {"invalid escape", "GET /%zz HTTP/1.1\r\n\r\n", "parse \"/%zz\": invalid URL escape \"%zz\""},
      {"escape cut short", "GET /a%4 HTTP/1.1\r\n\r\n",
       "parse \"/a%4\": invalid URL escape \"%4\""},
      {"relative target", "GET foo HTTP/1.1\r\n\r\n", "parse \"foo\": invalid URI for request"},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", "parse \"\": empty url"},
      {"control byte in target", "GET /a\tb HTTP/1.1\r\n\r\n",
       "parse \"/a\\tb\": net/url: invalid control character in URL"},
      {"connect with bad port", "CONNECT h:x HTTP/1.1\r\n\r\n",
       "parse \"http://h:x\": invalid port \":x\" after host"},
      {"url error comes before header errors", "GET /%zz HTTP/1.1\r\nHost",
       "parse \"/%zz\": invalid URL escape \"%zz\""},
      {"header line without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColonHere  \r\n\r\n",
       "malformed MIME header line: NoColonHere"},
      {"header line without colon ending in a tab", "GET / HTTP/1.1\r\nNoColon\t \r\n\r\n",
       "malformed MIME header line: NoColon"},
      {"folded line without colon keeps the joining blank",
       "GET / HTTP/1.1\r\nNoColon\r\n \r\n\r\n", "malformed MIME header line: NoColon "},
      {"first header line folded", "GET / HTTP/1.1\r\n Host: h\r\n\r\n",
       "malformed MIME header initial line:  Host: h"},
      {"bad content-length", "POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n",
       "bad Content-Length \"12a\""},
      {"negative content-length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "bad Content-Length \"-1\""},
      {"content-length beyond 63 bits",
       "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "bad Content-Length \"9223372036854775808\""},
      {"differing content-lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "http: message cannot contain multiple Content-Length headers; got [\"1\" \"2\"]"},
      {"unsupported transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding: \"gzip\""},
      {"two transfer-encodings",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "too many transfer encodings: [\"chunked\" \"chunked\"]"},
      {"framing header as trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, content-length\r\n\r\n",
       "bad trailer key \"Content-Length\""},
  };
  for (const Failed& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = networkRecord();
    const util::Status status = extract(request, c.head);
    ASSERT_FALSE(status.isOk());
    EXPECT_EQ(status.message(), "Failed to parse HTTP header: " + c.message);
    EXPECT_EQ(status.kind(), c.kind);
    EXPECT_EQ(request, networkRecord());

    // The buffer form appends the same text after what the buffer already holds.
    std::string why = "kept|";
    const auto failed = extractInto(request, c.head, why);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, c.kind);
    EXPECT_EQ(why, "kept|Failed to parse HTTP header: " + c.message);
    EXPECT_EQ(request, networkRecord());
  }
}

TEST(ProcessHTTP, BufferFormLeavesTheBufferAsItWasOnSuccess) {
  std::string why = "kept|";
  Request request = networkRecord();
  EXPECT_FALSE(extractInto(request, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", why).has_value());
  EXPECT_EQ(why, "kept|");
  EXPECT_EQ(request.Url, "/a");
  EXPECT_EQ(request.Host, "h");
  // A failure after a success still sees the buffer as it was.
  EXPECT_TRUE(extractInto(request, "HTTP/1.1 200 OK\r\n\r\n", why).has_value());
  EXPECT_EQ(why, "kept|Failed to parse HTTP header: invalid method \"HTTP/1.1\"");
}

TEST(ProcessHTTP, LineLongerThanAReadBufferIsReadWhole) {
  const std::string cookie(10000, 'c');
  const std::string head = "GET / HTTP/1.1\r\nCookie: " + cookie + "\r\n\r\n";
  Request request = networkRecord();
  ASSERT_TRUE(extract(request, head).isOk());
  EXPECT_EQ(request.Cookie, cookie);
}

TEST(ProcessHTTP, OverwritesNothingItDoesNotOwn) {
  Request request = networkRecord();
  request.Via = "via";
  request.Reverse = "rev";
  ASSERT_TRUE(extract(request, "GET / HTTP/1.1\r\n\r\n").isOk());
  EXPECT_EQ(request.Via, "via");
  EXPECT_EQ(request.Reverse, "rev");
  EXPECT_EQ(request.Source, "192.0.2.10");
}

}  // namespace
}  // namespace doz::http
