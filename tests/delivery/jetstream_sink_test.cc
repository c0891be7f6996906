#include "delivery/jetstream_sink.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "delivery/delivery_options.h"
#include "delivery/nats_connection.h"
#include "support/jetstream_reader.h"
#include "support/log_capture.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/random.h"

namespace doz::delivery {
namespace {

using namespace std::chrono_literals;
using test::JetStreamReader;
using test::waitUntil;

constexpr int64_t kSecond = 1'000'000'000;

record::Request requestFor(int n) {
  record::Request r;
  r.Url = "/r/" + std::to_string(n);
  r.IpSrc = "203.0.113.7";
  r.Method = "GET";
  r.Host = "example.com";
  r.CreatedAt = 1765800000000000000 + n;
  return r;
}

std::string urlOf(const std::string& payload) {
  record::Request r;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  if (!r.Unmarshal(std::span<const uint8_t>(bytes, payload.size()))) return "<undecodable>";
  return r.Url;
}

// A JetStream server of its own (its store in a temporary directory) and a connection to
// it, as the application builds them.
struct StreamRig {
  explicit StreamRig(const std::string& stream = "RECORDS", const std::string& subject = "rq")
      : server(0, test::jetStreamArgs(store.path())), config(rigConfig(server, stream, subject)) {}
  static settings::Config rigConfig(const test::NatsServer& server, const std::string& stream,
                                    const std::string& subject) {
    settings::Config config;
    config.NatsURL = server.url();
    config.NatsQueue = subject;
    config.NatsStream = stream;
    return config;
  }
  std::unique_ptr<JetStreamSink> sink(JetStreamSink::Limits limits = {}) {
    registerProtobufEncoder();
    if (auto connected = nats.connect(); !connected) {
      ADD_FAILURE() << connected.message();
      return nullptr;
    }
    nats.startWatchdog();
    auto made = JetStreamSink::create(nats, jetStreamOptionsOf(config), metrics,
                                      util::processRandom(), util::realClock(), limits);
    if (!made) {
      ADD_FAILURE() << made.message();
      return nullptr;
    }
    return std::move(*made);
  }
  // Returns once every thread of the server has stopped: until then it may still answer.
  void pause() {
    ::kill(server.pid(), SIGSTOP);
    ASSERT_TRUE(waitUntil([&] { return test::allThreadsStopped(server.pid()); }));
  }
  void resume() { ::kill(server.pid(), SIGCONT); }

  test::TempDir store;
  test::NatsServer server;
  settings::Config config;
  pipeline::Metrics metrics;
  NatsConnection nats{natsOptionsOf(config), metrics, util::realClock()};
};

TEST(SubjectFilter, WildcardsMatchAsTheServerDoes) {
  struct Case {
    const char* filter;
    const char* subject;
    bool matches;
    const char* fault;
  };
  const Case cases[] = {
      {"requests", "requests", true, "literal subject"},
      {"requests", "requests.x", false, "literal filter takes no deeper subject"},
      {"req", "requests", false, "prefix of a token is not the token"},
      {"a.*", "a.b", true, "star stands for one token"},
      {"a.*", "a.b.c", false, "star stands for exactly one token"},
      {"a.*", "a", false, "star needs a token"},
      {"a.>", "a.b.c", true, "tail wildcard takes several tokens"},
      {"a.>", "a", false, "tail wildcard needs at least one token"},
      {">", "requests", true, "lone tail wildcard takes everything"},
      {"*.b", "a.b", true, "star in front"},
      {"a.b", "a.c", false, "last token differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(subjectMatches(c.filter, c.subject), c.matches) << c.filter << " " << c.subject;
  }
}

TEST(JetStreamSink, StreamIsCreatedAndEveryRecordStoredOnceUnderItsOrigin) {
  StreamRig rig;
  ASSERT_TRUE(rig.server.ready());
  auto sink = rig.sink();
  ASSERT_TRUE(sink);
  constexpr int kNamed = 500;
  constexpr int kUnnamed = 20;
  std::stop_source stop;
  for (int i = 0; i < kNamed; ++i) {
    ASSERT_TRUE(sink->waitForRoom(stop.get_token()));
    const std::string id = "line-" + std::to_string(i);
    EXPECT_TRUE(sink->offer(requestFor(i), pipeline::RecordOrigin{id}).accepted);
  }
  for (int i = 0; i < kUnnamed; ++i) EXPECT_TRUE(sink->offer(requestFor(kNamed + i), {}).accepted);
  EXPECT_EQ(sink->drain(20 * kSecond), 0u);
  EXPECT_EQ(sink->settledThrough(), static_cast<uint64_t>(kNamed + kUnnamed));

  // The same origins once more: the stream keeps its first copies.
  for (int i = 0; i < kNamed; ++i) {
    const std::string id = "line-" + std::to_string(i);
    sink->offer(requestFor(i), pipeline::RecordOrigin{id});
  }
  EXPECT_EQ(sink->drain(20 * kSecond), 0u);
  EXPECT_EQ(rig.metrics.stream_duplicates.get(), static_cast<uint64_t>(kNamed));
  EXPECT_EQ(rig.metrics.stream_acknowledged.get(), static_cast<uint64_t>(2 * kNamed + kUnnamed));

  JetStreamReader reader(rig.server.url());
  const auto stored = reader.readAll("RECORDS");
  ASSERT_EQ(stored.size(), static_cast<size_t>(kNamed + kUnnamed));
  std::set<std::string> ids;
  for (size_t i = 0; i < stored.size(); ++i) {
    ids.insert(stored[i].id);
    if (i < kNamed) {
      EXPECT_EQ(stored[i].id, "line-" + std::to_string(i));
      EXPECT_EQ(urlOf(stored[i].data), "/r/" + std::to_string(i));
    }
  }
  EXPECT_EQ(ids.size(), stored.size()) << "records without an origin get ids of their own";
}

TEST(JetStreamSink, ExistingStreamIsUsedAsItIs) {
  StreamRig rig("WIDE", "rq.web");
  ASSERT_TRUE(rig.server.ready());
  JetStreamReader reader(rig.server.url());
  ASSERT_TRUE(reader.addStream("WIDE", "rq.>"));
  auto sink = rig.sink();
  ASSERT_TRUE(sink);
  sink->offer(requestFor(1), pipeline::RecordOrigin{"one"});
  EXPECT_EQ(sink->drain(10 * kSecond), 0u);
  EXPECT_EQ(reader.messages("WIDE"), 1);
}

TEST(JetStreamSink, StartUpRefusals) {
  test::TempDir store;
  test::NatsServer with_js(0, test::jetStreamArgs(store.path()));
  test::NatsServer without_js;
  ASSERT_TRUE(with_js.ready());
  ASSERT_TRUE(without_js.ready());
  JetStreamReader reader(with_js.url());
  ASSERT_TRUE(reader.addStream("OTHER", "other.>"));
  struct Case {
    const char* fault;
    std::string url;
    const char* stream;
    int64_t replicas;
    const char* expected;
  };
  const Case cases[] = {
      {"server without JetStream", without_js.url(), "S", 1, "has no JetStream"},
      {"stream that does not take the subject", with_js.url(), "OTHER", 1,
       "stream OTHER does not take the subject rq (its subjects: other.>)"},
      {"more replicas than servers", with_js.url(), "R3", 3, "cannot create stream R3"},
      {"no replicas", with_js.url(), "R0", 0, "-nats-stream-replicas must be between 1 and 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    settings::Config config;
    config.NatsURL = c.url;
    config.NatsQueue = "rq";
    config.NatsStream = c.stream;
    config.NatsStreamReplicas = c.replicas;
    pipeline::Metrics metrics;
    NatsConnection nats(natsOptionsOf(config), metrics, util::realClock());
    registerProtobufEncoder();
    ASSERT_TRUE(nats.connect());
    auto sink = JetStreamSink::create(nats, jetStreamOptionsOf(config), metrics,
                                      util::processRandom(), util::realClock());
    ASSERT_FALSE(sink);
    EXPECT_NE(sink.message().find(c.expected), std::string::npos) << sink.message();
  }
}

// Acknowledgements that do not come in time (the server is paused) make the records go out
// again; once the server answers, each is stored once.
TEST(JetStreamSink, RecordsWhoseAcknowledgementIsLateArePublishedAgainAndStoredOnce) {
  StreamRig rig;
  ASSERT_TRUE(rig.server.ready());
  auto sink = rig.sink({.window_records = 4096, .window_bytes = 4 << 20, .ack_wait_millis = 300});
  ASSERT_TRUE(sink);
  test::LogCapture log;
  rig.pause();
  for (int i = 0; i < 50; ++i)
    sink->offer(requestFor(i), pipeline::RecordOrigin{"late-" + std::to_string(i)});
  EXPECT_TRUE(waitUntil([&] { return rig.metrics.stream_resent.get() > 0; }, 20s));
  rig.resume();
  EXPECT_EQ(sink->drain(30 * kSecond), 0u);
  EXPECT_EQ(sink->settledThrough(), 50u);
  JetStreamReader reader(rig.server.url());
  EXPECT_EQ(reader.messages("RECORDS"), 50);
  EXPECT_NE(log.all().find("stream RECORDS: no acknowledgement in time; publishing again"),
            std::string::npos)
      << log.all();
}

// The periodic close takes the connection away under waiting records; they are taken back
// and published on the next connection.
TEST(JetStreamSink, WaitingRecordsGoOutOnTheNextConnectionAfterAPeriodicClose) {
  StreamRig rig;
  ASSERT_TRUE(rig.server.ready());
  auto sink = rig.sink();
  ASSERT_TRUE(sink);
  rig.nats.startPeriodicReconnect(500'000'000);
  // Records keep coming until two closes have fallen in the middle of them.
  std::stop_source stop;
  int records = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rig.metrics.nats_reconnects.get() < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(sink->waitForRoom(stop.get_token()));
    sink->offer(requestFor(records), pipeline::RecordOrigin{"r-" + std::to_string(records)});
    ++records;
  }
  ASSERT_GE(rig.metrics.nats_reconnects.get(), 2u);
  EXPECT_EQ(sink->drain(60 * kSecond), 0u);
  JetStreamReader reader(rig.server.url());
  const auto stored = reader.readAll("RECORDS");
  std::set<std::string> ids;
  for (const auto& m : stored) ids.insert(m.id);
  EXPECT_EQ(stored.size(), static_cast<size_t>(records));
  EXPECT_EQ(ids.size(), static_cast<size_t>(records));
}

// Live capture cannot wait: offers beyond the window are dropped and counted, and the
// records of the window still arrive.
// Offers made without waiting for room (several workers that found room at once) are taken
// up to twice the window, then dropped and counted.
TEST(JetStreamSink, FullWindowDropsOffersThatCannotWaitAndCountsThem) {
  StreamRig rig;
  ASSERT_TRUE(rig.server.ready());
  auto sink = rig.sink({.window_records = 8, .window_bytes = 4 << 20, .ack_wait_millis = 5000});
  ASSERT_TRUE(sink);
  rig.pause();
  int accepted = 0;
  for (int i = 0; i < 20; ++i) {
    const pipeline::Offered o = sink->offer(requestFor(i), {});
    EXPECT_EQ(o.sequence, static_cast<uint64_t>(i + 1));
    if (o.accepted) {
      ++accepted;
    } else {
      EXPECT_EQ(o.reason, pipeline::DropReason::StreamWindowFull);
    }
  }
  EXPECT_EQ(accepted, 16);
  EXPECT_EQ(rig.metrics.dropped[static_cast<size_t>(pipeline::DropReason::StreamWindowFull)].get(),
            4u);
  EXPECT_EQ(sink->settledThrough(), 0u) << "the first record is not acknowledged yet";
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(sink->waitForRoom(stopped.get_token())) << "a stop ends the wait for room";
  EXPECT_FALSE(sink->waitForRoom({}, std::chrono::steady_clock::now() + 50ms))
      << "so does its deadline";
  rig.resume();
  std::stop_source stop;
  EXPECT_TRUE(sink->waitForRoom(stop.get_token()));
  EXPECT_EQ(sink->drain(20 * kSecond), 0u);
  EXPECT_EQ(sink->settledThrough(), 20u);
  JetStreamReader reader(rig.server.url());
  EXPECT_EQ(reader.messages("RECORDS"), 16);
}

// A run whose source failed before its first record destroys a sink that never published,
// also after its connection went away; neither may touch the client's list of pending
// publishes, which exists only after a publish.
TEST(JetStreamSink, SinkThatNeverPublishedIsDestroyedCleanly) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "connection closed first" : "connection up");
    StreamRig rig;
    ASSERT_TRUE(rig.server.ready());
    auto sink = rig.sink();
    ASSERT_TRUE(sink);
    if (closed) {
      rig.nats.current()->link->close();
      std::this_thread::sleep_for(300ms);  // the re-sender looks at the link every 100 ms
    }
    sink.reset();
  }
}

TEST(JetStreamSink, FinishedSourceGivesUpOnlyAfterAQuietStall) {
  StreamRig rig;
  ASSERT_TRUE(rig.server.ready());
  auto sink = rig.sink();
  ASSERT_TRUE(sink);
  rig.pause();
  for (int i = 0; i < 5; ++i) sink->offer(requestFor(i), {});
  EXPECT_EQ(sink->drainAll(0, kSecond / 2), 5u);
  rig.resume();
  EXPECT_EQ(sink->drainAll(0, 30 * kSecond), 0u);
}

}  // namespace
}  // namespace doz::delivery
