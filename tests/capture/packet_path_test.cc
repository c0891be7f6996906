#include "capture/packet_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/frames.h"
#include "support/source_harness.h"
#include "util/log.h"

namespace doz::capture {
namespace {

using namespace doz::capture::test;

constexpr int64_t kCaptured = 1'765'000'000'123'456'000;  // a multiple of 1000

// Runs frames through processPacket and keeps what it published and logged.
class PacketPathTest : public ::testing::Test {
 protected:
  PacketPathTest() {
    util::setLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    });
  }
  ~PacketPathTest() override { util::setLogSinkForTesting({}); }

  void process(const Bytes& frame, uint32_t link = link_type::kEthernet,
               util::DeadLetterQueue* dead_letters = nullptr, uint64_t frame_number = 0) {
    const doz::test::CallbackContext ctx{config_, publish_,          {},
                                         count_,  util::realClock(), util::processRandom()};
    const PacketEnv env{ctx, checker_, dead_letters};
    std::vector<uint8_t> copy(frame);
    processPacket(env, decodeFrame(link, copy), kCaptured, frame_number);
  }

  // The log lines without their time prefix ("2026/12/15 12:46:07 ").
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : log_) out.push_back(line.substr(20));
    return out;
  }

  settings::Config config_;
  const net::IP checker_ = net::IP::NewIP();
  std::vector<record::Request> published_;
  const std::function<void(record::Request&&)> publish_ = [this](record::Request&& r) {
    published_.push_back(std::move(r));
  };
  std::atomic<uint64_t> count_{0};
  std::mutex mutex_;
  std::vector<std::string> log_;  // guarded by mutex_
};

Bytes frame4(const std::string& payload, uint32_t seq = 1000) {
  return ethernet(0x0800, ipv4(kClient4, kServer4, 6, tcp(51000, 80, seq, text(payload))));
}

// A request head of exactly `size` bytes (the path is padded to fit).
std::string headOfSize(size_t size) {
  const std::string start = "GET /";
  const std::string end = " HTTP/1.1\r\nHost: shop.example\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST_F(PacketPathTest, SegmentWithoutDataIsNeitherCountedNorLogged) {
  process(frame4(""));
  process(ethernet(0x0800, ipv4(kClient4, kServer4, 17, text(headOfSize(80)))));  // UDP
  EXPECT_EQ(count_, 0u);
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(published_.empty());
}

TEST_F(PacketPathTest, FortyNineBytesAreCountedThenDroppedAsTooSmall) {
  process(frame4(headOfSize(49)));
  EXPECT_EQ(count_, 1u);
  EXPECT_EQ(logged(), std::vector<std::string>{"application layer too small!\n"});
  EXPECT_TRUE(published_.empty());
}

TEST_F(PacketPathTest, FiftyBytesReachTheExtractorWithTheNetworkFields) {
  process(frame4(headOfSize(50), 0xFFFFFFF0));
  EXPECT_EQ(count_, 1u);
  ASSERT_EQ(published_.size(), 1u);
  const record::Request& r = published_[0];
  EXPECT_EQ(r.IpSrc, "198.51.100.4");
  EXPECT_EQ(r.IpDst, "192.0.2.10");
  EXPECT_EQ(r.PortSrc, 51000u);
  EXPECT_EQ(r.PortDst, 80u);
  EXPECT_EQ(r.TcpSeq, 0xFFFFFFF0u);
  EXPECT_EQ(r.CreatedAt, kCaptured);
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Host, "shop.example");
  EXPECT_EQ(r.Source, "198.51.100.4");
  EXPECT_TRUE(logged().empty());
}

TEST_F(PacketPathTest, Ipv6AddressesAreWrittenCompressed) {
  process(ethernet(0x86DD, ipv6(kClient6, kServer6, 6, tcp(1, 80, 7, text(headOfSize(60))))));
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].IpSrc, "2001:db8::1");
  EXPECT_EQ(published_[0].IpDst, "2001:db8::2");
  EXPECT_EQ(published_[0].Source, "2001:db8::1");
}

TEST_F(PacketPathTest, ExtractorErrorIsLoggedCountedAndNothingPublished) {
  process(frame4("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n\r\n"));
  EXPECT_EQ(count_, 1u);
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(logged(),
            std::vector<std::string>{"Failed to parse HTTP header: invalid method \"HTTP/1.1\"\n"});
}

TEST_F(PacketPathTest, HeadThatLooksLikeARequestButFailsIsADeadLetter) {
  struct Case {
    const char* name;
    std::string payload;
    bool dead_letter;
  } cases[] = {
      {"method and blank, then a broken head",
       "GET /a HTTP/1.1\r\nHost shop.example\r\n\r\n" + std::string(20, 'x'), true},
      {"unknown upper-case method", "BREW /pot HTTP/1.1\r\n" + std::string(40, 'x'), true},
      {"a response is plainly no request",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false},
      {"lower-case token", "get /a HTTP/1.1\r\nHost shop.example\r\n\r\n" + std::string(20, 'x'),
       false},
      {"no blank after the token",
       "GET\t/a HTTP/1.1\r\nHost shop.example\r\n\r\n" + std::string(20, 'x'), false},
      {"binary bytes",
       std::string("\x16\x03\x01\x02\x00 /a HTTP/1.1\r\nHost shop\r\n\r\n", 32) +
           std::string(30, 'x'),
       false},
  };
  config_.Interface = "eth7";
  uint64_t frame = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> docs;
    {
      util::DeadLetterQueue letters("dead", [&](std::string_view, std::string_view json) {
        docs.emplace_back(json);
        return util::Status::ok();
      });
      process(frame4(c.payload), link_type::kEthernet, &letters, ++frame);
      ASSERT_TRUE(letters.drain(std::chrono::seconds(10)));
    }
    EXPECT_TRUE(published_.empty());
    const std::vector<std::string> lines = logged();
    ASSERT_FALSE(lines.empty());
    std::string reason = lines.back();
    reason.pop_back();  // the log's line break
    if (c.dead_letter) {
      EXPECT_EQ(docs, std::vector<std::string>{util::DeadLetterQueue::toJSON(
                          "eth7", static_cast<int64_t>(frame), reason, c.payload)});
    } else {
      EXPECT_TRUE(docs.empty());
    }
  }
}

TEST_F(PacketPathTest, Ajp13ProtocolRoutesToTheAjp13Extractor) {
  config_.Protocol = "ajp13";
  process(frame4(headOfSize(80)));
  EXPECT_TRUE(published_.empty());
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to parse AJP13 request: ", 0), 0u) << lines[0];
}

TEST_F(PacketPathTest, UnknownProtocolPublishesNetworkFieldsOnly) {
  config_.Protocol = "HTTP";  // the comparison is case-sensitive
  process(frame4(headOfSize(80)));
  ASSERT_EQ(published_.size(), 1u);
  const record::Request& r = published_[0];
  EXPECT_EQ(r.IpSrc, "198.51.100.4");
  EXPECT_EQ(r.CreatedAt, kCaptured);
  EXPECT_EQ(r.Source, "");
  EXPECT_EQ(r.Url, "");
  EXPECT_EQ(r.Method, "");
}

TEST_F(PacketPathTest, TraceLogsSourceAndUrl) {
  config_.Trace = true;
  process(frame4("GET /index.html HTTP/1.1\r\nHost: shop.example\r\nAccept: */*\r\n\r\n"));
  EXPECT_EQ(logged(), std::vector<std::string>{"[198.51.100.4] /index.html\n"});
}

struct SourceCase {
  const char* name;
  bool use_x_forwarded;
  const char* headers;  // header lines, each ending in \r\n
  const char* source;
};

TEST_F(PacketPathTest, SourceAttributionRules) {
  const SourceCase cases[] = {
      {"rightmost public item of a list", true, "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n",
       "203.0.113.7"},
      {"list of private items keeps the packet source", true,
       "X-Forwarded-For: 10.0.0.1, 192.168.1.1\r\n", "198.51.100.4"},
      {"leading comma: empty first item never reached", true, "X-Forwarded-For: ,203.0.113.7\r\n",
       "203.0.113.7"},
      {"loopback is not private", true, "X-Forwarded-For: 127.0.0.1\r\n", "127.0.0.1"},
      {"ipv4-mapped private is private", true, "X-Forwarded-For: ::ffff:10.1.2.3\r\n",
       "198.51.100.4"},
      {"fd00::/8 is private", true, "X-Forwarded-For: fd12::1\r\n", "198.51.100.4"},
      {"fc00::/8 is not private", true, "X-Forwarded-For: fc00::1\r\n", "fc00::1"},
      {"single non-address value is taken as is", true, "X-Forwarded-For: none\r\n", "none"},
      {"address with port is taken as is", true, "X-Forwarded-For: 1.2.3.4:80\r\n", "1.2.3.4:80"},
      {"non-address list item is passed over", true, "X-Forwarded-For: 203.0.113.7, 1.2.3.4:80\r\n",
       "203.0.113.7"},
      {"forwarded-for ignored when the setting is off", false, "X-Forwarded-For: 203.0.113.7\r\n",
       "198.51.100.4"},
      {"real-ip replaces the packet source, setting off", false, "X-Real-IP: 203.0.113.9\r\n",
       "203.0.113.9"},
      {"real-ip header name in lower case", false, "x-real-ip: 203.0.113.9\r\n", "203.0.113.9"},
      {"real-ip after a private-only forwarded-for", true,
       "X-Forwarded-For: 10.0.0.1\r\nX-Real-IP: 203.0.113.9\r\n", "203.0.113.9"},
      {"public forwarded-for wins over real-ip", true,
       "X-Forwarded-For: 203.0.113.7\r\nX-Real-IP: 203.0.113.9\r\n", "203.0.113.7"},
      {"true-client-ip replaces forwarded-for", true,
       "X-Forwarded-For: 203.0.113.7\r\nTrue-Client-IP: 198.51.100.9\r\n", "198.51.100.9"},
  };
  config_.UseXForwardedAsSource = false;
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    config_.UseXForwardedAsSource = c.use_x_forwarded;
    process(frame4(std::string("GET /p HTTP/1.1\r\nHost: shop.example\r\n") + c.headers + "\r\n"));
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_EQ(published_[0].Source, c.source);
  }
}

}  // namespace
}  // namespace doz::capture
