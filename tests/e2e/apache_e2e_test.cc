// A real Apache writes combined and LTSV access logs while curl sends requests; the sensor
// follows each log and the records are read back from a real nats-server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "record/request.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

class ApacheServer {
 public:
  ApacheServer(const TempDir& dir, int port) : dir_(dir), port_(port) {
    std::string modules = "/usr/lib/apache2/modules";
    std::ofstream(dir.file("index.html")) << "hello\n";
    std::ofstream conf(dir.file("httpd.conf"));
    conf << "ServerName localhost\n"
         << "ServerRoot " << dir.path() << "\n"
         << "Listen 127.0.0.1:" << port << "\n"
         << "PidFile " << dir.file("httpd.pid") << "\n"
         << "ErrorLog " << dir.file("error.log") << "\n"
         << "DefaultRuntimeDir " << dir.path() << "\n"
         << "Mutex file:" << dir.path() << "\n"
         << "LoadModule mpm_event_module " << modules << "/mod_mpm_event.so\n"
         << "LoadModule authz_core_module " << modules << "/mod_authz_core.so\n"
         << "DocumentRoot " << dir.path() << "\n"
         << "<Directory " << dir.path() << ">\n  Require all granted\n</Directory>\n"
         << "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" "
            "\\\"%{User-Agent}i\\\"\" combined\n"
         << "LogFormat \"host:%h\\ttime:%t\\treq:%r\\tstatus:%>s\\tsize:%b\\treferer:%{Referer}i"
            "\\tua:%{User-Agent}i\\tforwardedfor:%{X-Forwarded-For}i\" ltsv\n"
         << "CustomLog " << dir.file("combined.log") << " combined\n"
         << "CustomLog " << dir.file("ltsv.log") << " ltsv\n";
    conf.close();
    if (getuid() == 0) chmod(dir.path().c_str(), 0755);
    started_ = runProcess({findProgram("apache2"), "-f", dir.file("httpd.conf"), "-k", "start"})
                       .exit_code == 0 &&
               waitUntil([&] { return canConnect("127.0.0.1", port); });
  }
  ~ApacheServer() {
    runProcess({findProgram("apache2"), "-f", dir_.file("httpd.conf"), "-k", "stop"});
    waitUntil([&] { return !canConnect("127.0.0.1", port_); });
  }
  bool started() const { return started_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  const TempDir& dir_;
  int port_;
  bool started_ = false;
};

std::vector<record::Request> decodeAll(const std::vector<std::string>& messages) {
  std::vector<record::Request> out;
  for (const auto& m : messages) {
    record::Request r;
    if (r.Unmarshal({reinterpret_cast<const uint8_t*>(m.data()), m.size()})) out.push_back(r);
  }
  return out;
}

TEST(ApacheEndToEnd, EveryRequestOfBothLogsArrivesOnce) {
  if (!haveProgram("apache2") || !haveProgram("curl")) GTEST_SKIP() << "apache2 or curl missing";
  TempDir dir;
  ApacheServer apache(dir, freePort());
  ASSERT_TRUE(apache.started()) << readWholeFile(dir.file("error.log"));

  const std::string url = sharedNatsURL();
  const std::string suffix = std::to_string(getpid());
  NatsSubscriber combined_sub(url, "apache-combined-" + suffix);
  NatsSubscriber ltsv_sub(url, "apache-ltsv-" + suffix);
  ASSERT_TRUE(combined_sub.ok() && ltsv_sub.ok());
  BackgroundProcess combined_sensor({builtProgram("dozorovudid"), "-nats-url", url, "-nats-queue",
                                     "apache-combined-" + suffix, "-apache-log",
                                     dir.file("combined.log")});
  BackgroundProcess ltsv_sensor({builtProgram("dozorovudid"), "-nats-url", url, "-nats-queue",
                                 "apache-ltsv-" + suffix, "-apache-log", dir.file("ltsv.log"),
                                 "-use-x-forwarded"});

  // The sensors start at the end of the logs: probe until both report.
  ASSERT_TRUE(waitUntil(
      [&] {
        runProcess({"curl", "-s", "-o", "/dev/null", apache.url("/probe")});
        return waitUntil([&] { return combined_sub.count() > 0 && ltsv_sub.count() > 0; },
                         std::chrono::milliseconds(200));
      },
      std::chrono::seconds(20)))
      << combined_sensor.err() << ltsv_sensor.err();

  const int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    std::string path = "/page-" + std::to_string(i) + "?q=" + std::to_string(i);
    ASSERT_EQ(
        runProcess({"curl", "-s", "-o", "/dev/null", "-A", "agent \"" + std::to_string(i) + "\"",
                    "-e", "http://ref.example/" + std::to_string(i), "-H",
                    "X-Forwarded-For: 203.0.113." + std::to_string(i) + ", 10.0.0.1",
                    apache.url(path)})
            .exit_code,
        0);
  }
  auto pages = [](const std::vector<std::string>& messages) {
    std::map<std::string, record::Request> by_url;
    std::multiset<std::string> seen;
    for (const auto& r : decodeAll(messages)) {
      if (r.Url == "/probe") continue;
      seen.insert(r.Url);
      by_url[r.Url] = r;
    }
    return std::make_pair(by_url, seen);
  };
  ASSERT_TRUE(waitUntil([&] {
    return pages(combined_sub.messages()).first.size() == kRequests &&
           pages(ltsv_sub.messages()).first.size() == kRequests;
  })) << combined_sensor.err()
      << ltsv_sensor.err();

  auto [combined, combined_seen] = pages(combined_sub.messages());
  auto [ltsv, ltsv_seen] = pages(ltsv_sub.messages());
  for (int i = 0; i < kRequests; ++i) {
    std::string path = "/page-" + std::to_string(i) + "?q=" + std::to_string(i);
    SCOPED_TRACE(path);
    EXPECT_EQ(combined_seen.count(path), 1u);
    EXPECT_EQ(ltsv_seen.count(path), 1u);
    const record::Request& c = combined[path];
    EXPECT_EQ(c.Method, "GET");
    EXPECT_EQ(c.Protocol, "HTTP/1.1");
    EXPECT_EQ(c.Source, "127.0.0.1");
    EXPECT_EQ(c.Referer, "http://ref.example/" + std::to_string(i));
    EXPECT_EQ(c.UserAgent, "agent \"" + std::to_string(i) + "\"");
    EXPECT_GT(c.CreatedAt, 0);
    const record::Request& l = ltsv[path];
    EXPECT_EQ(l.Source, "203.0.113." + std::to_string(i)) << "-use-x-forwarded";
    EXPECT_EQ(l.XForwardedFor, "203.0.113." + std::to_string(i) + ", 10.0.0.1");
    EXPECT_EQ(l.CreatedAt, c.CreatedAt);
  }
}

}  // namespace
}  // namespace doz::test
