#include "logs/formats/nginx_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logs/formats/nginx_format.h"
#include "support/log_capture.h"

namespace doz::logs {
namespace {

const std::string kCombined(kNginxCombinedFormat);
constexpr char kCombinedLine[] =
    R"(192.0.2.7 - - [10/Oct/2000:13:55:36 -0700] "GET /index.html?q=1 HTTP/1.1" 200 612 )"
    R"("-" "ExampleAgent/1.0")";
constexpr int64_t kSecond = 1'000'000'000;

using test::LogCapture;

struct Converted {
  std::optional<record::Request> request;
  std::string error;
};

Converted convert(const std::string& format, const std::string& line,
                  const std::string& host_name = "") {
  Converted out;
  auto p = buildNginxPattern(format);
  if (!p) {
    out.error = p.message();
    return out;
  }
  NginxFields fields(*p);
  if (util::Status s = parseNginxLine(*p, line, fields); !s) {
    out.error = s.message();
    return out;
  }
  auto at = nginxAddressAndTime(fields);
  if (!at) {
    out.error = at.message();
    return out;
  }
  record::Request r;
  util::Status s = nginxRequestFromFields(fields, at->address, at->logged_unix_nanos, host_name, r);
  if (!s) {
    out.error = s.message();
    return out;
  }
  out.request = std::move(r);
  return out;
}

TEST(NginxConversion, CombinedLineBecomesTheRecord) {
  Converted c = convert(kCombined, kCombinedLine);
  ASSERT_TRUE(c.request) << c.error;
  record::Request want;
  want.IpSrc = want.Origin = want.Source = "192.0.2.7";
  want.Method = "GET";
  want.Url = "/index.html?q=1";
  want.Protocol = "HTTP/1.1";
  want.Referer = "-";
  want.UserAgent = "ExampleAgent/1.0";
  want.Host = "[not available]";
  want.CreatedAt = 971211336 * kSecond;
  EXPECT_EQ(*c.request, want);

  Converted named = convert(kCombined, kCombinedLine, "www.example.com");
  ASSERT_TRUE(named.request);
  EXPECT_EQ(named.request->Host, "www.example.com");
}

TEST(NginxConversion, ForwardedForChoosesTheClient) {
  const std::string format = R"($remote_addr [$time_local] "$request" "$http_x_forwarded_for")";
  const std::string head = R"(192.0.2.7 [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" ")";
  struct Case {
    const char* name;
    std::string xff;
    const char* client;
  } cases[] = {
      {"first of a list", "203.0.113.9, 10.0.0.2", "203.0.113.9"},
      {"single address", "10.0.0.2", "10.0.0.2"},
      {"empty falls back to remote_addr", "", "192.0.2.7"},
      {"nginx's dash for no header falls back to remote_addr", "-", "192.0.2.7"},
      {"blank before the comma is kept", " 203.0.113.9 ,x", " 203.0.113.9 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Converted r = convert(format, head + c.xff + "\"");
    ASSERT_TRUE(r.request) << r.error;
    EXPECT_EQ(r.request->Source, c.client);
    EXPECT_EQ(r.request->IpSrc, c.client);
    EXPECT_EQ(r.request->Origin, c.client);
    EXPECT_EQ(r.request->XForwardedFor, "");
  }
}

TEST(NginxConversion, DroppedLinesSayWhy) {
  const std::string t = "10/Oct/2000:13:55:36 -0700";
  struct Case {
    const char* name;
    std::string format, line, error;
  } cases[] = {
      {"empty format has no remote_addr", "", "x",
       "field 'remote_addr' does not found in record map[]"},
      {"missing time_local shows every field", "$remote_addr $request", "1.2.3.4 GET",
       "field 'time_local' does not found in record map[remote_addr:1.2.3.4 request:GET]"},
      {"missing request", "$remote_addr [$time_local]", "1.2.3.4 [" + t + "]",
       "field 'request' does not found in record map[remote_addr:1.2.3.4 time_local:" + t + "]"},
      {"empty address", "$remote_addr [$time_local] \"$request\"",
       " [" + t + "] \"GET / HTTP/1.1\"", "remote is empty: ignoring request."},
      {"unreadable request", "$remote_addr [$time_local] \"$request\"", "1.2.3.4 [" + t + "] \"-\"",
       "reqData is too short: 0 instead of 4\n"},
      {"lower-case method", "$remote_addr [$time_local] \"$request\"",
       "1.2.3.4 [" + t + "] \"get / HTTP/1.1\"", "reqData is too short: 0 instead of 4\n"},
      {"HTTP/2 without minor version", "$remote_addr [$time_local] \"$request\"",
       "1.2.3.4 [" + t + "] \"GET / HTTP/2\"", "reqData is too short: 0 instead of 4\n"},
      {"31st of February", "$remote_addr [$time_local] \"$request\"",
       "1.2.3.4 [31/Feb/2000:13:55:36 -0700] \"GET / HTTP/1.1\"",
       "parsing time \"31/Feb/2000:13:55:36 -0700\": day out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Converted r = convert(c.format, c.line);
    EXPECT_FALSE(r.request.has_value());
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(NginxConversion, MissingOptionalFieldsAreEmptyWithoutMessage) {
  LogCapture log;
  Converted r = convert("$remote_addr [$time_local] \"$request\"",
                        "1.2.3.4 [10/Oct/2000:13:55:36 -0700] \"GET /a b HTTP/1.0\"");
  ASSERT_TRUE(r.request) << r.error;
  EXPECT_EQ(r.request->Url, "/a b");
  EXPECT_EQ(r.request->Referer, "");
  EXPECT_EQ(r.request->UserAgent, "");
  EXPECT_TRUE(log.lines().empty());
}

TEST(NginxConversion, ForwardedForTextIsTheOneTheAddressComesFrom) {
  struct Case {
    const char* name;
    std::string format, line;
    std::optional<std::string> forwarded_for;
  } cases[] = {
      {"a list, whole", "$remote_addr $http_x_forwarded_for", "1.2.3.4 5.6.7.8,9", "5.6.7.8,9"},
      {"empty", "$remote_addr [$http_x_forwarded_for]", "1.2.3.4 []", std::nullopt},
      {"nginx's dash for no header", "$remote_addr $http_x_forwarded_for", "1.2.3.4 -",
       std::nullopt},
      {"format without the header", "$remote_addr $request", "1.2.3.4 x", std::nullopt},
      {"format without remote_addr, whose line fails first", "$http_x_forwarded_for", "5.6.7.8",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = buildNginxPattern(c.format);
    ASSERT_TRUE(p.isOk());
    NginxFields fields(*p);
    ASSERT_TRUE(parseNginxLine(*p, c.line, fields).isOk());
    const auto got = nginxForwardedFor(fields);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.forwarded_for);
  }
}

TEST(NginxConversion, WritesNoLogLineEvenForADroppedLine) {
  LogCapture log;
  Converted used = convert("$remote_addr [$time_local] \"$request\" $http_x_forwarded_for",
                           "1.2.3.4 [10/Oct/2000:13:55:36 -0700] \"GET /t HTTP/1.1\" 5.6.7.8,9");
  ASSERT_TRUE(used.request) << used.error;
  EXPECT_EQ(used.request->Source, "5.6.7.8");
  Converted dropped = convert("$remote_addr [$time_local] \"$request\" $http_x_forwarded_for",
                              "1.2.3.4 [10/Oct/2000:13:55:36 -0700] \"-\" 5.6.7.8,9");
  EXPECT_FALSE(dropped.request.has_value());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace doz::logs
