// The sensor's own deliveries (its NATS connection, which sends the password in plain text at
// every connect) are never read by a live capture, and a credential never leaves in a log line
// or a dead letter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/flow_key.h"
#include "capture/frames.h"
#include "capture/packet_path.h"
#include "support/log_capture.h"
#include "support/source_harness.h"
#include "util/dead_letter_queue.h"
#include "util/sink_endpoints.h"

namespace doz::capture {
namespace {

using namespace doz::capture::test;

constexpr uint16_t kNatsPort = 4222;
const std::string kConnect =
    "CONNECT {\"verbose\":false,\"pedantic\":false,\"user\":\"u\",\"pass\":\"s3cr3t\","
    "\"lang\":\"C\",\"version\":\"3.4.1\"}\r\nPING\r\n";

class OwnDeliveryTest : public ::testing::Test {
 protected:
  OwnDeliveryTest() { util::sinkEndpoints().add(kServer4, kNatsPort); }
  ~OwnDeliveryTest() override { util::sinkEndpoints().clearForTesting(); }

  // Runs one frame through processPacket, as a live capture (no file) or a capture file's.
  void process(const Bytes& frame, bool from_file) {
    const PacketEnv env = environment(from_file);
    std::vector<uint8_t> copy(frame);
    processPacket(env, decodeFrame(link_type::kEthernet, copy), 1000, 7);
  }

  PacketEnv environment(bool from_file) {
    PacketEnv env{ctx_, checker_, &letters_};
    if (from_file) env.file = &file_;
    return env;
  }

  std::vector<std::string> deadLetters() {
    EXPECT_TRUE(letters_.drain(std::chrono::seconds(10)));
    std::lock_guard lock(mutex_);
    return letters_json_;
  }

  doz::test::LogCapture log_;
  settings::Config config_;
  const net::IP checker_ = net::IP::NewIP();
  std::vector<record::Request> published_;
  std::atomic<uint64_t> count_{0};
  const doz::test::CallbackContext ctx_{
      config_,
      [this](record::Request&& r) { published_.push_back(std::move(r)); },
      {},
      count_,
      util::realClock(),
      util::processRandom()};
  const util::FileIdentity file_{};
  std::mutex mutex_;
  std::vector<std::string> letters_json_;  // guarded by mutex_
  util::DeadLetterQueue letters_{"dead", [this](std::string_view, std::string_view json) {
                                   std::lock_guard lock(mutex_);
                                   letters_json_.emplace_back(json);
                                   return util::Status::ok();
                                 }};
};

TEST_F(OwnDeliveryTest, SegmentsOfAnOwnSinkEndpointAreNotReadLive) {
  const struct {
    const char* name;
    Bytes frame;
    bool from_file;
    uint64_t counted;
    size_t logged;
  } cases[] = {
      {"the client's CONNECT",
       ethernet(0x0800, ipv4(kClient4, kServer4, 6, tcp(50123, kNatsPort, 1, text(kConnect)))),
       false, 0, 0},
      {"the server's answer",
       ethernet(0x0800, ipv4(kServer4, kClient4, 6,
                             tcp(kNatsPort, 50123, 1,
                                 text("INFO {\"server_id\":\"x\",\"auth_required\":true}\r\n")))),
       false, 0, 0},
      {"a capture file is read whatever it holds",
       ethernet(0x0800, ipv4(kClient4, kServer4, 6, tcp(50123, kNatsPort, 1, text(kConnect)))),
       true, 1, 1},
      {"another port of the same host",
       ethernet(0x0800, ipv4(kClient4, kServer4, 6, tcp(50123, 80, 1, text(kConnect)))), false, 1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t counted = count_;
    const size_t logged = log_.lines().size();
    process(c.frame, c.from_file);
    EXPECT_EQ(count_ - counted, c.counted);
    EXPECT_EQ(log_.lines().size() - logged, c.logged);
  }
  EXPECT_TRUE(published_.empty());
  // What was read and failed: its log lines and dead letters show no password.
  EXPECT_EQ(log_.all().find("s3cr3t"), std::string::npos) << log_.all();
  EXPECT_EQ(log_.count(R"(\"pass\":\"********\")"), 2u) << log_.all();
  const std::vector<std::string> letters = deadLetters();
  ASSERT_EQ(letters.size(), 2u);
  for (const std::string& letter : letters) {
    EXPECT_EQ(letter.find("s3cr3t"), std::string::npos) << letter;
    EXPECT_NE(letter.find("********"), std::string::npos) << letter;
  }
}

}  // namespace
}  // namespace doz::capture
