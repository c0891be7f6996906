#include "delivery/log_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delivery/delivery_options.h"
#include "delivery/log_service_test_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "util/log.h"

namespace doz::delivery {
namespace {

using test::HttpsEndpoint;

constexpr const char* kKey = "k3y-never-shown";

// Sets the process's zone for one test and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

using test::LogCapture;

// What LogService writes to its echo stream.
class EchoCapture {
 public:
  EchoCapture() : file_(open_memstream(&data_, &size_)) {}
  ~EchoCapture() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

record::Request bareRecord() {
  record::Request r;
  r.Source = "192.0.2.7";
  r.Method = "GET";
  r.Protocol = "HTTP/1.1";
  r.Url = "/";
  return r;
}

record::Request fullRecord() {
  record::Request r = bareRecord();
  r.Url = "/a?b=1&c=<2>";
  r.CreatedAt = 1'500'000'000'123'456'000;
  r.Accept = "text/html";
  r.AcceptEncoding = "gzip";
  r.AcceptLanguage = "de";
  r.Cookie = "session=s3cr3t";
  r.Host = "example.org";
  r.Referer = "https://example.org/";
  r.UserAgent = "Mozilla/5.0 \"x\"";
  r.Via = "1.1 proxy";
  r.XForwardedFor = "203.0.113.9";
  r.XRequestedWith = "XMLHttpRequest";
  // Not part of the document.
  r.IpSrc = "10.0.0.1";
  r.XRealIP = "10.0.0.2";
  r.Origin = "o";
  r.Connection = "keep-alive";
  r.PortSrc = 1234;
  return r;
}

constexpr const char* kFullHeaders =
    R"({"Accept":"text/html","Accept-Encoding":"gzip","Accept-Language":"de",)"
    R"("Cookie":"session=s3cr3t","Host":"example.org","Referer":"https://example.org/",)"
    R"("User-Agent":"Mozilla/5.0 \"x\"","Via":"1.1 proxy","X-Forwarded-For":"203.0.113.9",)"
    R"("X-Requested-With":"XMLHttpRequest"})";

TEST(LogDocument, MatchesTheServiceFormatByteForByte) {
  const auto withCreatedAt = [](record::Request r, int64_t at) {
    r.CreatedAt = at;
    return r;
  };
  const struct {
    const char* name;
    const char* zone;
    record::Request record;
    bool mask_cookie;
    std::string want;
  } cases[] = {
      {"no header set gives an empty headers object", "UTC", bareRecord(), false,
       R"({"request":{"address":"192.0.2.7","headers":{},"method":"GET",)"
       R"("protocol":"HTTP/1.1","scheme":"https","time":"1970-01-01T00:00:00Z","url":"/"},)"
       R"("response":{"status":"200"}})"},
      {"every header in byte order, & < > escaped, fraction trimmed", "UTC", fullRecord(), false,
       std::string(R"({"request":{"address":"192.0.2.7","headers":)") + kFullHeaders +
           R"(,"method":"GET","protocol":"HTTP/1.1","scheme":"https",)"
           R"("time":"2017-07-14T02:40:00.123456Z","url":"/a?b=1\u0026c=\u003c2\u003e"},)"
           R"("response":{"status":"200"}})"},
      {"operator's copy masks the cookie only", "UTC", fullRecord(), true,
       std::string(R"({"request":{"address":"192.0.2.7","headers":)") +
           R"({"Accept":"text/html","Accept-Encoding":"gzip","Accept-Language":"de",)"
           R"("Cookie":"********","Host":"example.org","Referer":"https://example.org/",)"
           R"("User-Agent":"Mozilla/5.0 \"x\"","Via":"1.1 proxy","X-Forwarded-For":"203.0.113.9",)"
           R"("X-Requested-With":"XMLHttpRequest"})"
           R"(,"method":"GET","protocol":"HTTP/1.1","scheme":"https",)"
           R"("time":"2017-07-14T02:40:00.123456Z","url":"/a?b=1\u0026c=\u003c2\u003e"},)"
           R"("response":{"status":"200"}})"},
      {"epoch in a zone east of UTC", "IST-5:30", bareRecord(), false,
       R"({"request":{"address":"192.0.2.7","headers":{},"method":"GET",)"
       R"("protocol":"HTTP/1.1","scheme":"https","time":"1970-01-01T05:30:00+05:30","url":"/"},)"
       R"("response":{"status":"200"}})"},
      {"before the epoch, west of UTC, last nanosecond", "EST5", withCreatedAt(bareRecord(), -1),
       false,
       R"({"request":{"address":"192.0.2.7","headers":{},"method":"GET",)"
       R"("protocol":"HTTP/1.1","scheme":"https","time":"1969-12-31T18:59:59.999999999-05:00",)"
       R"("url":"/"},"response":{"status":"200"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneScope zone(c.zone);
    auto doc = logDocument(c.record, c.mask_cookie);
    ASSERT_TRUE(doc.isOk()) << doc.message();
    EXPECT_EQ(doc.value(), c.want);
  }
}

settings::Config configFor(const std::string& url, const std::string& ca) {
  settings::Config config;
  config.AccessWatchKey = kKey;
  config.LogServiceURL = url;
  config.LogServiceCA = ca;
  return config;
}

TEST(LogService, CreationNeedsKeyAndHttpsAddress) {
  const struct {
    const char* name;
    std::string key, url, ca;
  } cases[] = {
      {"no key", "", "https://127.0.0.1:1", ""},
      {"no address", kKey, "", ""},
      {"plain http would send the key in the clear", kKey, "http://127.0.0.1:1", ""},
      {"unreadable CA file", kKey, "https://127.0.0.1:1", "/nonexistent/ca.pem"},
      {"plain http with a password in the URL", kKey, "http://u:pw-never-shown@127.0.0.1:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config config = configFor(c.url, c.ca);
    config.AccessWatchKey = c.key;
    auto created = LogService::create(logServiceOptionsOf(config), util::realClock());
    ASSERT_FALSE(created.isOk());
    EXPECT_EQ(created.message().find(kKey), std::string::npos);
    EXPECT_EQ(created.message().find("pw-never-shown"), std::string::npos) << created.message();
    // The check alone says the same without building a client.
    auto checked = checkLogServiceSettings(config);
    ASSERT_FALSE(checked.isOk());
    EXPECT_EQ(checked.message(), created.message());
  }
  auto created = LogService::create(logServiceOptionsOf(configFor("https://logs.example//", "")),
                                    util::realClock());
  ASSERT_TRUE(created.isOk()) << created.message();
  EXPECT_EQ(created.value()->endpoint(), "https://logs.example/1.1/log");
}

TEST(LogService, PostsTheDocumentWithKeyAndEchoesItWithCookieMasked) {
  HttpsEndpoint endpoint;
  ASSERT_TRUE(endpoint.started());
  LogCapture log;
  EchoCapture echo;
  auto created =
      LogService::create(logServiceOptionsOf(configFor(endpoint.url(), endpoint.certificate())),
                         util::realClock(), echo.file());
  ASSERT_TRUE(created.isOk()) << created.message();
  LogService& service = *created.value();

  service.writeLogToWatch(fullRecord());
  service.writeLogToWatch(bareRecord());

  const auto posts = endpoint.received();
  ASSERT_EQ(posts.size(), 2u);
  const test::ReceivedPost& post = posts[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/1.1/log");
  EXPECT_EQ(post.headers.at("Api-Key"), kKey);
  EXPECT_EQ(post.headers.at("Accept"), "application/json");
  EXPECT_EQ(post.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(post.body, logDocument(fullRecord(), false).value());
  EXPECT_EQ(posts[1].body, logDocument(bareRecord(), false).value());
  // Both went over one kept connection.
  EXPECT_EQ(posts[1].peer_port, post.peer_port);

  EXPECT_EQ(echo.text(), logDocument(fullRecord(), true).value() + "\n" +
                             logDocument(bareRecord(), false).value() + "\n");
  EXPECT_EQ(echo.text().find(kKey), std::string::npos);
  EXPECT_TRUE(log.lines().empty());
}

TEST(LogService, RejectingStatusIsIgnored) {
  for (int status : {401, 500}) {
    SCOPED_TRACE(status);
    HttpsEndpoint endpoint("DNS:localhost,IP:127.0.0.1", status);
    ASSERT_TRUE(endpoint.started());
    LogCapture log;
    EchoCapture echo;
    auto created =
        LogService::create(logServiceOptionsOf(configFor(endpoint.url(), endpoint.certificate())),
                           util::realClock(), echo.file());
    ASSERT_TRUE(created.isOk());
    created.value()->writeLogToWatch(bareRecord());
    EXPECT_EQ(endpoint.received().size(), 1u);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(LogService, UnverifiablePeerIsATransportFailure) {
  const struct {
    const char* name;
    std::string subject_alt_name;
    bool trust_its_certificate;
  } cases[] = {
      {"certificate names another host", "DNS:other.example", true},
      {"certificate not signed by a trusted root", "DNS:localhost,IP:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsEndpoint endpoint(c.subject_alt_name);
    ASSERT_TRUE(endpoint.started());
    LogCapture log;
    EchoCapture echo;
    auto created = LogService::create(
        logServiceOptionsOf(
            configFor(endpoint.url(), c.trust_its_certificate ? endpoint.certificate() : "")),
        util::realClock(), echo.file());
    ASSERT_TRUE(created.isOk());
    created.value()->writeLogToWatch(fullRecord());
    EXPECT_TRUE(endpoint.received().empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Post \"" + endpoint.url() + "/1.1/log\": "), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find(kKey), std::string::npos);
    // The operator still sees what was meant to leave.
    EXPECT_EQ(echo.text(), logDocument(fullRecord(), true).value() + "\n");
  }
}

TEST(LogService, UnreachableServiceLogsOneLinePerRecordAndReturns) {
  LogCapture log;
  EchoCapture echo;
  const std::string url = "https://127.0.0.1:" + std::to_string(test::freePort());
  auto created =
      LogService::create(logServiceOptionsOf(configFor(url, "")), util::realClock(), echo.file());
  ASSERT_TRUE(created.isOk());
  for (int i = 0; i < 3; ++i) created.value()->writeLogToWatch(bareRecord());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("Post \"" + url + "/1.1/log\": "), std::string::npos) << line;
  }
}

TEST(LogService, PasswordInTheServiceURLNeverReachesTheLog) {
  LogCapture log;
  EchoCapture echo;
  const std::string port = std::to_string(test::freePort());
  auto created = LogService::create(
      logServiceOptionsOf(configFor("https://sensor:pw-never-shown@127.0.0.1:" + port, "")),
      util::realClock(), echo.file());
  ASSERT_TRUE(created.isOk()) << created.message();
  created.value()->writeLogToWatch(bareRecord());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Post \"https://sensor:********@127.0.0.1:" + port + "/1.1/log\": "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("pw-never-shown"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace doz::delivery
