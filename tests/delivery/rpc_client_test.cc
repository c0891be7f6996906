#include "delivery/rpc_client.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "delivery/rpc_result.h"
#include "delivery/rpc_test_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "util/log.h"

namespace doz::delivery {
namespace {

using test::VexServer;
using test::waitUntil;

// Draws 0 once every `period` calls (the first draw included), otherwise 1.
class PeriodicRandom final : public util::Random {
 public:
  explicit PeriodicRandom(uint64_t period) : period_(period) {}
  uint64_t uniform(uint64_t) override { return draws_++ % period_ == 0 ? 0 : 1; }
  void seed(uint64_t) override {}

 private:
  const uint64_t period_;
  std::atomic<uint64_t> draws_{0};
};

using test::LogCapture;

record::Request fullRecord() {
  record::Request r;
  r.Url = "/search?q=a&b=c";
  r.IpSrc = "192.0.2.7";
  r.IpDst = "198.51.100.1";
  r.PortSrc = 51234;
  r.PortDst = 443;
  r.TcpSeq = 4000000000u;
  r.CreatedAt = 1700000000123456789;
  r.XForwardedFor = "203.0.113.9";
  r.Method = "GET";
  r.UserAgent = "curl/7.88.1";
  r.Source = "203.0.113.9";
  r.Host = "example.org";
  r.Protocol = "HTTP/1.1";
  r.Cookie = std::string("id=\xff\x00z", 6);
  r.Via = "1.1 proxy";
  return r;
}

std::string marshalled(const record::Request& r) {
  auto bytes = r.Marshal();
  EXPECT_TRUE(bytes.isOk());
  return std::string(bytes->begin(), bytes->end());
}

std::unique_ptr<VexRPC> newClient(const std::string& address, VexRPCOptions options = {}) {
  auto created = VexRPC::NewVexRPC(address, options);
  EXPECT_TRUE(created.isOk()) << created.message();
  return created ? std::move(created.value()) : nullptr;
}

TEST(VexRPC, ServerReceivesExactlyTheRecordsOwnEncodingWhetherOfferedAsRecordOrBytes) {
  const struct {
    const char* name;
    record::Request record;
  } cases[] = {
      {"every kind of field, non-UTF-8 bytes included", fullRecord()},
      {"empty record is a zero-byte message", record::Request{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VexServer server(VexServer::Mode::AnswerOK);
    LogCapture log;
    auto client = newClient(server.address());
    ASSERT_TRUE(client);
    record::Request copy = c.record;
    EXPECT_TRUE(client->offer(std::move(copy)));
    // The same record handed over as its encoding (as a replay's delivery thread does).
    const std::string encoded = marshalled(c.record);
    EXPECT_TRUE(client->offerEncoded(
        std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size())));
    ASSERT_TRUE(client->drain(10'000'000'000));
    ASSERT_EQ(server.bodies().size(), 2u);
    EXPECT_EQ(server.bodies()[0], encoded);
    EXPECT_EQ(server.bodies()[1], encoded);
    EXPECT_EQ(client->stats().delivered, 2u);
    EXPECT_TRUE(log.lines().empty());
  }
}

// A reply is only decoded: OK=false still counts as delivered, silently and without a
// retry, while a reply that does not decode fails the call, which is logged.
TEST(VexRPC, ReplyIsDeliveredWhenItDecodesAndAFailureWhenItDoesNot) {
  struct Case {
    VexServer::Mode mode;
    uint64_t delivered, failed;
    const char* logged;  // empty: nothing logged
  };
  const Case cases[] = {
      {VexServer::Mode::AnswerNotOK, 1, 0, ""},
      {VexServer::Mode::AnswerBroken, 0, 1,
       "sending request failed: rpc error: code = Internal desc = grpc: failed to unmarshal "
       "the received message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    VexServer server(c.mode);
    LogCapture log;
    PeriodicRandom always(1);
    auto client = newClient(server.address(), {.random = &always});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->offer(fullRecord()));
    ASSERT_TRUE(client->drain(10'000'000'000));
    EXPECT_EQ(server.calls(), 1u);
    EXPECT_EQ(client->stats().delivered, c.delivered);
    EXPECT_EQ(client->stats().failed, c.failed);
    if (*c.logged == '\0') {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << log.lines()[0];
    }
  }
}

TEST(VexRPC, SlowServerEndsInDeadlineFailureWithoutRetry) {
  VexServer server(VexServer::Mode::Hold);
  LogCapture log;
  PeriodicRandom always(1);
  auto client = newClient(server.address(), {.random = &always});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->offer(fullRecord()));
  ASSERT_TRUE(waitUntil([&] { return client->stats().failed == 1; }));
  EXPECT_TRUE(client->drain(1'000'000'000));
  server.releaseHeld();
  EXPECT_EQ(server.calls(), 1u);
  EXPECT_EQ(client->stats().delivered, 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(
      log.lines()[0].find("sending request failed: rpc error: code = DeadlineExceeded desc = "),
      std::string::npos)
      << log.lines()[0];
}

TEST(VexRPC, AbsentServerStartsAndLogsAboutOneFailureInAHundred) {
  LogCapture log;
  PeriodicRandom one_in_a_hundred(100);
  auto client =
      newClient("127.0.0.1:" + std::to_string(test::freePort()), {.random = &one_in_a_hundred});
  ASSERT_TRUE(client);
  for (int i = 0; i < 300; ++i) client->offer(fullRecord());
  ASSERT_TRUE(waitUntil([&] { return client->stats().failed == 300; }));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("sending request failed: rpc error: code = Unavailable desc = "),
              std::string::npos)
        << line;
  }
}

TEST(VexRPC, UnusableTargetFailsCreation) {
  for (const char* target : {"ipv4:not-an-address", "dns:///"}) {
    SCOPED_TRACE(target);
    auto created = VexRPC::NewVexRPC(target);
    ASSERT_FALSE(created.isOk());
    EXPECT_NE(created.message().find(target), std::string::npos);
  }
}

TEST(VexRPC, FullQueueDropsSilentlyAndAcceptsAgainOnceOneIsTaken) {
  VexServer server(VexServer::Mode::Hold);
  LogCapture log;
  // One call at a time with a long deadline: the forwarding thread waits while the first
  // call is held, so everything after it stays in RChan.
  auto client = newClient(server.address(),
                          {.max_calls_in_flight = 1, .call_deadline_nanos = 120'000'000'000});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->offer(fullRecord()));
  ASSERT_TRUE(waitUntil([&] { return server.calls() == 1; }));
  for (size_t i = 0; i < VexRPCOptions::kRChanCapacity; ++i) {
    ASSERT_TRUE(client->offer(fullRecord())) << i;
  }
  EXPECT_EQ(client->queued(), VexRPCOptions::kRChanCapacity);
  EXPECT_FALSE(client->offer(fullRecord()));
  EXPECT_EQ(client->queued(), VexRPCOptions::kRChanCapacity);

  server.releaseHeld();
  ASSERT_TRUE(waitUntil([&] { return server.calls() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return client->queued() < VexRPCOptions::kRChanCapacity; }));
  EXPECT_TRUE(client->offer(fullRecord()));
  EXPECT_TRUE(log.lines().empty());
}

TEST(RequestResult, DecodesRepliesThroughTheRegisteredSchema) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    bool want;
    const char* text;
  } cases[] = {
      {"OK true is 50 01", {0x50, 0x01}, true, true, "OK:true "},
      {"OK false may be empty", {}, true, false, ""},
      {"unknown field is skipped", {0x08, 0x05, 0x50, 0x01}, true, true, "OK:true "},
      {"cut-off varint", {0x50}, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = RequestResult::Unmarshal(c.bytes);
    ASSERT_EQ(decoded.isOk(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(decoded->GetOK(), c.want);
    EXPECT_EQ(decoded->String(), c.text);
  }
  EXPECT_FALSE(RequestResult::GetOK(nullptr));
}

TEST(RequestResult, SchemaIsRegisteredUnderItsFileAndMessageNames) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::FileDescriptor* file = pool->FindFileByName("vex.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "vexrpc");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "request.proto");
  ASSERT_GE(file->message_type_count(), 1);
  EXPECT_EQ(file->message_type(0)->full_name(), "vexrpc.RequestResult");
  const google::protobuf::FieldDescriptor* ok = file->message_type(0)->FindFieldByName("OK");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->number(), 10);
  EXPECT_EQ(ok->json_name(), "OK");
  const google::protobuf::MethodDescriptor* method =
      pool->FindMethodByName("vexrpc.VEXProtos.SendRequest");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->input_type()->full_name(), "data.Request");
  EXPECT_EQ(std::string("/") + method->service()->full_name() + "/" + method->name(),
            kSendRequestMethod);
}

}  // namespace
}  // namespace doz::delivery
