#include "metrics_endpoint/request_head.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace doz::metrics_endpoint {
namespace {

enum class Outcome { Head, Incomplete, Invalid };

TEST(RequestHead, ReadsMethodAndTargetAndFindsTheEndOfTheHead) {
  const struct {
    const char* name;
    std::string input;
    Outcome outcome;
    std::string method = "";
    std::string target = "";
    size_t size = 0;
  } cases[] = {
      {"plain GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::Head, "GET", "/metrics",
       34},
      {"no header lines", "HEAD /healthz HTTP/1.0\r\n\r\n", Outcome::Head, "HEAD", "/healthz", 26},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", Outcome::Head, "GET", "/", 24},
      {"bytes after the head are not part of it", "POST /x HTTP/1.1\r\n\r\nbody", Outcome::Head,
       "POST", "/x", 20},
      {"query kept in the target", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", Outcome::Head, "GET",
       "/metrics?x=1", 29},
      {"nothing yet", "", Outcome::Incomplete},
      {"request line unfinished", "GET /metr", Outcome::Incomplete},
      {"request line then nothing", "GET /healthz HTTP/1.1\r\n", Outcome::Incomplete},
      {"header line unfinished", "GET / HTTP/1.1\r\nX-Slow: aaa", Outcome::Incomplete},
      {"blank line half sent", "GET / HTTP/1.1\r\nHost: x\r\n\r", Outcome::Incomplete},
      {"bad request line shows before the head ends", "GET /\r\n", Outcome::Invalid},
      {"empty request line", "\r\n\r\n", Outcome::Invalid},
      {"empty method", " / HTTP/1.1\r\n\r\n", Outcome::Invalid},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", Outcome::Invalid},
      {"separator in method", "GE(T / HTTP/1.1\r\n\r\n", Outcome::Invalid},
      {"control byte in target", "GET /a\tb HTTP/1.1\r\n\r\n", Outcome::Invalid},
      {"HTTP/2 version", "GET / HTTP/2.0\r\n\r\n", Outcome::Invalid},
      {"version not HTTP", "GET / FTP/1.1\r\n\r\n", Outcome::Invalid},
      {"version with trailing bytes", "GET / HTTP/1.10\r\n\r\n", Outcome::Invalid},
      {"no version", "GET /metrics\r\n\r\n", Outcome::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so AddressSanitizer sees any read past the end.
    const auto copy = std::make_unique<char[]>(c.input.size());
    c.input.copy(copy.get(), c.input.size());
    const util::Result<RequestHead> head =
        parseRequestHead(std::string_view(copy.get(), c.input.size()));
    switch (c.outcome) {
      case Outcome::Head:
        ASSERT_TRUE(head) << head.message();
        EXPECT_EQ(head->method, c.method);
        EXPECT_EQ(head->target, c.target);
        EXPECT_EQ(head->size, c.size);
        break;
      case Outcome::Incomplete:
        ASSERT_FALSE(head);
        EXPECT_EQ(head.kind(), util::ErrorKind::Incomplete);
        break;
      case Outcome::Invalid:
        ASSERT_FALSE(head);
        EXPECT_EQ(head.kind(), util::ErrorKind::Invalid);
        EXPECT_EQ(head.message(), "malformed request line");
        break;
    }
  }
}

TEST(RequestHead, PathDropsTheQueryAndDecodesEscapes) {
  const struct {
    const char* name;
    std::string target;
    std::string path;
  } cases[] = {
      {"plain path unchanged", "/metrics", "/metrics"},
      {"query dropped", "/metrics?x=1", "/metrics"},
      {"escape decoded", "/health%7a", "/healthz"},
      {"upper-case escape decoded", "/health%7A", "/healthz"},
      {"escaped question mark stays in the path", "/a%3Fb?c", "/a?b"},
      {"bad escape kept", "/a%zzb", "/a%zzb"},
      {"escape cut short at the end kept", "/a%7", "/a%7"},
      {"lone percent at the end kept", "/a%", "/a%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = std::make_unique<char[]>(c.target.size());
    c.target.copy(copy.get(), c.target.size());
    EXPECT_EQ(requestPath(std::string_view(copy.get(), c.target.size())), c.path);
  }
}

}  // namespace
}  // namespace doz::metrics_endpoint
