// GeoIP download and lookups against a real MaxMind DB (fixtures/geoip/GeoLite2-City.mmdb,
// written by make_city_db.pl with MaxMind's writer), served as a gzip'd tar with its MD5 by
// an HTTP server inside the test program.
#include "geoip/geoip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::geoip {
namespace {

const std::string kFixtures = DOZ_FIXTURES_DIR "/geoip";
constexpr const char* kServedDir = "download/geoip/database";

// The database every test loads: small, and made once by make_city_db.pl rather than by each
// test program (MaxMind's writer takes seconds to start).
const std::string& cityDatabase() {
  static const std::string path = kFixtures + "/GeoLite2-City.mmdb";
  return path;
}

std::string md5Of(const std::string& path) {
  auto r = test::runProcess({"md5sum", path});
  return r.out.substr(0, 32);
}

// A local download service: answers each GET of /<path> with the file at that path under a
// temporary root (404 when there is none) and closes, one connection at a time, on
// 127.0.0.1. Its thread accepts and answers until the object dies; the files are written
// between loads, never while one runs.
class DownloadService {
 public:
  DownloadService() {
    std::filesystem::create_directories(root_.file(kServedDir));
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        answer(client);
        ::close(client);
      }
    });
  }
  ~DownloadService() {
    thread_.request_stop();
    shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Serves `db` inside a tar.gz at `entry` (relative name) with its real MD5 as the .md5
  // file; returns that digest.
  std::string serve(const std::string& db, const std::string& entry) {
    test::TempDir staging;
    std::filesystem::path target = std::filesystem::path(staging.path()) / entry;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(db, target, std::filesystem::copy_options::overwrite_existing);
    std::string archive = dir() + "/GeoLite2-City.tar.gz";
    auto r = test::runProcess({"tar", "-czf", archive, "-C", staging.path(), "."});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string digest = md5Of(archive);
    setChecksum(digest);
    return digest;
  }
  void setChecksum(const std::string& text) {
    root_.write(std::string(kServedDir) + "/GeoLite2-City.tar.gz.md5", text);
  }
  std::string dir() const { return root_.file(kServedDir); }

 private:
  void answer(int client) const {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    // "GET /<path> HTTP/1.1"
    const size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    const std::string file = root_.path() + path;
    const bool found =
        path.find("..") == std::string::npos && std::filesystem::is_regular_file(file);
    const std::string body = found ? test::readWholeFile(file) : "";
    std::string reply = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += body;
    for (size_t sent = 0; sent < reply.size();) {
      const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  test::TempDir root_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// One server for the whole test program; each test serves the files it needs.
DownloadService& sharedService() {
  static DownloadService service;
  return service;
}

class GeoIPTest : public ::testing::Test {
 protected:
  GeoIPTest() : service_(sharedService()), geoip_(Options{service_.base(), scratch_.path()}) {}
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(scratch_.path())) << "temporary file left behind";
  }
  void loadGood() {
    service_.serve(cityDatabase(), "GeoLite2-City_20240101/GeoLite2-City.mmdb");
    auto s = geoip_.Load();
    ASSERT_TRUE(s) << s.message();
  }

  DownloadService& service_;
  test::TempDir scratch_;
  GeoIP geoip_;
};

TEST_F(GeoIPTest, LookupIPFillsCityAndCountryAsMmdblookupSeesThem) {
  loadGood();
  auto r = geoip_.LookupIP("81.2.69.160");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->IP, "81.2.69.160");
  EXPECT_EQ(r->City.Name, "London");
  EXPECT_EQ(r->City.Continent, "Europe");
  EXPECT_EQ(r->City.ContinentCode, "EU");
  EXPECT_EQ(r->City.Country, "United Kingdom");
  EXPECT_EQ(r->City.CountryCode, "GB");
  EXPECT_EQ(r->City.AccuracyRadius, 100);
  EXPECT_EQ(r->City.Latitude, 51.5142);
  EXPECT_EQ(r->City.Longitude, -0.0931);
  EXPECT_EQ(r->City.Timezone, "Europe/London");
  EXPECT_EQ(r->City.Postcode, "EC2V");
  EXPECT_EQ(r->City.RegisteredCountry, "Sweden");
  EXPECT_EQ(r->City.RegisteredCountryCode, "SE");
  EXPECT_EQ(r->City.Subdivisions, (std::vector<std::string>{"England", "West Berkshire"}));
  EXPECT_EQ(r->Country.CountryCode, "GB");
  EXPECT_EQ(r->Country.RegisteredCountry, "Sweden");
  EXPECT_EQ(r->Anonymous, record::Anonymous{});

  // The same database as the reference reader sees it.
  auto ref = test::runProcess(
      {"mmdblookup", "--file", cityDatabase(), "--ip", "81.2.69.160", "city", "names", "en"});
  EXPECT_NE(ref.out.find("\"London\""), std::string::npos) << ref.out;
  ref = test::runProcess(
      {"mmdblookup", "--file", cityDatabase(), "--ip", "81.2.69.160", "location", "latitude"});
  EXPECT_NE(ref.out.find("51.514200"), std::string::npos) << ref.out;

  std::string json = record::toJSON(*r);
  EXPECT_EQ(json.rfind(R"({"ip":"81.2.69.160","anonymous":{"is_anonymous":false,)"
                       R"("is_anonymous_vpn":false,"is_hosting_provider":false,)"
                       R"("is_public_proxy":false,"is_tor_exit_node":false},)"
                       R"("city":{"name":"London",)",
                       0),
            0u)
      << json;
  EXPECT_NE(json.find(R"("latitude":51.5142,"longitude":-0.0931,)"), std::string::npos);
  EXPECT_NE(json.find(R"("subdivisions":["England","West Berkshire"],)"), std::string::npos);
}

TEST_F(GeoIPTest, IPv6AndMappedAddressesUseTheirTextForms) {
  loadGood();
  auto v6 = geoip_.LookupIP("2001:DB8:1:0:0:0:0:5");
  ASSERT_TRUE(v6) << v6.message();
  EXPECT_EQ(v6->IP, "2001:db8:1::5");
  EXPECT_EQ(v6->City.Name, "Sacramento");
  EXPECT_EQ(v6->City.MetroCode, 862u);
  EXPECT_EQ(v6->City.RepresentedCountry, "United States");
  EXPECT_EQ(v6->City.RepresentedCountryType, "military");
  EXPECT_EQ(v6->Country.RepresentedCountryCode, "US");
  EXPECT_TRUE(v6->City.IsAnonymousProxy);
  EXPECT_TRUE(v6->Country.IsAnonymousProxy);
  EXPECT_EQ(v6->City.Subdivisions, (std::vector<std::string>{""})) << "no English name";

  auto mapped = geoip_.LookupIP("::ffff:81.2.69.1");
  ASSERT_TRUE(mapped) << mapped.message();
  EXPECT_EQ(mapped->IP, "81.2.69.1");
  EXPECT_EQ(mapped->City.Name, "London");
}

TEST_F(GeoIPTest, AbsentAddressGivesEmptyDataAndAnEmptySubdivisionList) {
  loadGood();
  auto r = geoip_.LookupIP("203.0.113.5");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->IP, "203.0.113.5");
  record::GeoIP want;
  want.IP = "203.0.113.5";
  want.City.Subdivisions = std::vector<std::string>{};
  EXPECT_EQ(*r, want);
  auto country_only = geoip_.LookupIP("198.51.100.7");
  ASSERT_TRUE(country_only);
  EXPECT_EQ(country_only->City.Name, "");
  EXPECT_EQ(country_only->Country.Country, "Australia");
  EXPECT_EQ(country_only->City.Subdivisions, std::vector<std::string>{});
}

TEST_F(GeoIPTest, InvalidAddressIsRejectedWithItsText) {
  loadGood();
  for (const char* text : {"300.1.1.1", "", "81.2.69", "fe80::1%eth0", " 81.2.69.1"}) {
    SCOPED_TRACE(text);
    auto r = geoip_.LookupIP(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), std::string(text) + " is not a valid IP address");
  }
  ASSERT_TRUE(geoip_.Lookup("81.2.69.160"));
  auto s = geoip_.Lookup("300.1.1.1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.message(), "300.1.1.1 is not a valid IP address");
  EXPECT_EQ(geoip_.data().IP, "") << "Lookup empties IP for an invalid address";
  EXPECT_EQ(geoip_.data().City.Name, "London") << "and leaves the rest as it was";
}

TEST_F(GeoIPTest, LookupFillsTheRecordItself) {
  loadGood();
  ASSERT_TRUE(geoip_.Lookup("81.2.69.160"));
  EXPECT_EQ(geoip_.data().IP, "81.2.69.160");
  EXPECT_EQ(geoip_.data().City.Name, "London");
  EXPECT_EQ(geoip_.toJSON(), record::toJSON(geoip_.data()));
}

TEST_F(GeoIPTest, LookupWithoutDatabaseIsAnErrorNotACrash) {
  auto r = geoip_.LookupIP("81.2.69.160");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "no GeoIP database loaded");
  auto s = geoip_.Lookup("81.2.69.160");
  ASSERT_FALSE(s);
  EXPECT_EQ(geoip_.data(), record::GeoIP{}) << "record unchanged";

  loadGood();
  geoip_.Close();
  EXPECT_FALSE(geoip_.LookupIP("81.2.69.160"));
  geoip_.Close();  // closing twice is harmless
}

TEST_F(GeoIPTest, WrongChecksumFailsAndKeepsThePreviousDatabase) {
  loadGood();
  struct Case {
    const char* name;
    bool trailing_newline;
  } cases[] = {{"other digest", false}, {"right digest with a trailing newline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string digest = service_.serve(cityDatabase(), "GeoLite2-City.mmdb");
    std::string checksum = c.trailing_newline ? digest + "\n" : std::string(32, '0');
    service_.setChecksum(checksum);
    auto s = geoip_.Load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.message(), "checksum mismatch: " + checksum + " != " + digest);
    auto r = geoip_.LookupIP("81.2.69.160");
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->City.Name, "London");
  }
}

TEST_F(GeoIPTest, ArchiveWithoutTheDatabaseSucceedsAndKeepsWhatWasThere) {
  test::TempDir other;
  std::string readme = other.write("README.txt", "no database here");
  service_.serve(readme, "GeoLite2-City_20240101/README.txt");
  ASSERT_TRUE(geoip_.Load());
  EXPECT_FALSE(geoip_.LookupIP("81.2.69.160")) << "still no database";

  loadGood();
  service_.serve(readme, "COPYRIGHT.txt");
  ASSERT_TRUE(geoip_.Load());
  auto r = geoip_.LookupIP("81.2.69.160");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->City.Name, "London");
}

TEST_F(GeoIPTest, BrokenDatabaseFailsWithTheReaderErrorAndLeavesNoTemporaryFile) {
  test::TempDir other;
  std::string junk = other.write("GeoLite2-City.mmdb", std::string(4096, 'x'));
  service_.serve(junk, "GeoLite2-City.mmdb");
  auto s = geoip_.Load();
  ASSERT_FALSE(s);
  EXPECT_NE(s.message().find("metadata"), std::string::npos) << s.message();
}

TEST_F(GeoIPTest, UnreachableServiceFailsTheLoad) {
  GeoIP unreachable(
      Options{"http://127.0.0.1:" + std::to_string(test::freePort()), scratch_.path()});
  auto s = unreachable.Load();
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.message().empty());
}

TEST_F(GeoIPTest, LookupsGoOnWhileLoadReplacesTheDatabase) {
  loadGood();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = geoip_.LookupIP("81.2.69.160");
        if (!r || r->City.Name != "London") ++failures;
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    auto s = geoip_.Load();
    EXPECT_TRUE(s) << s.message();
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace doz::geoip
