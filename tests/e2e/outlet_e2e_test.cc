// How a run ends for each outlet, end to end: the built sensor against a real nats-server
// (with JetStream), a real gRPC server and a real HTTPS endpoint. A source that cannot open,
// a stop before the first record, a capture file into a stream and a stop in the middle of
// a replay burst each end with the right status, the right log and every record built.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "capture/frames.h"
#include "delivery/log_service_test_server.h"
#include "delivery/rpc_test_server.h"
#include "logs/formats/nginx_format.h"
#include "record/request.h"
#include "support/http_client.h"
#include "support/jetstream_reader.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

using namespace std::chrono_literals;

const std::string kCombined(logs::kNginxCombinedFormat);

std::string combinedLine(int n, const std::string& time = "15/Dec/2026:10:00:00 +0000") {
  return "192.0.2.1 - - [" + time + "] \"GET /r/" + std::to_string(n) +
         " HTTP/1.1\" 200 512 \"-\" \"outlet/1.0\"\n";
}

std::string combinedLines(int count) {
  std::string text;
  text.reserve(static_cast<size_t>(count) * 90);
  for (int i = 0; i < count; ++i) text += combinedLine(i);
  return text;
}

std::vector<std::string> sensor(std::vector<std::string> args) {
  args.insert(args.begin(), builtProgram("dozorovudid"));
  return args;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The lines of a log without their date and time prefix; lines without one are kept whole.
std::vector<std::string> logMessages(const std::string& log) {
  static const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, kPrefix)) line = m.suffix();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

std::string urlOf(const std::string& bytes) {
  record::Request r;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (!r.Unmarshal(std::span<const uint8_t>(data, bytes.size()))) return "<not a record>";
  return r.Url;
}

// ---------------------------------------------------------------------------------------
// A capture file made here: every frame one Ethernet/IPv4/TCP segment carrying a whole GET.

// Frame i: a client of its own (198.51.100.x, port 10000 + ...) sends "GET /r/i" to
// 192.0.2.10:80 in one segment.
capture::test::Bytes getFrame(int i) {
  namespace frames = capture::test;
  const std::string payload = "GET /r/" + std::to_string(i) +
                              " HTTP/1.1\r\nHost: outlet.example\r\nUser-Agent: outlet/1.0\r\n"
                              "Accept: */*\r\n\r\n";
  const frames::IPv4 client{198, 51, 100, static_cast<uint8_t>(1 + i / 50000)};
  return frames::ethernet(
      0x0800, frames::ipv4(client, {192, 0, 2, 10}, 6,
                           frames::tcp(static_cast<uint16_t>(10000 + i % 50000), 80,
                                       1000u + static_cast<uint32_t>(i), frames::text(payload))));
}

std::string getRequestsCapture(int count) {
  std::vector<capture::test::Bytes> frames;
  frames.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) frames.push_back(getFrame(i));
  return capture::test::pcapFile(frames);
}

// ---------------------------------------------------------------------------------------

// Every outlet, with a source whose input is missing: the run ends at once with status 1
// and one log line naming the file and why; nothing reaches the outlet's peer.
TEST(Outlet, MissingInputEndsEveryOutletWithStatusOneAndTheFilesName) {
  TempDir dir;
  NatsServer nats(0, jetStreamArgs(dir.file("js")));
  ASSERT_TRUE(nats.ready());
  NatsSubscriber plain(nats.url(), "outlet.plain");
  ASSERT_TRUE(plain.ok());
  JetStreamReader stream(nats.url());
  ASSERT_TRUE(stream.ok());
  VexServer rpc(VexServer::Mode::AnswerOK);
  HttpsEndpoint https;
  ASSERT_TRUE(https.started());

  struct Outlet {
    const char* name;
    std::vector<std::string> args;
    std::function<size_t()> delivered;
  };
  const Outlet outlets[] = {
      {"plain NATS",
       {"-nats-url", nats.url(), "-nats-queue", "outlet.plain"},
       [&] { return plain.count(); }},
      {"JetStream",
       {"-nats-url", nats.url(), "-nats-queue", "outlet.stream", "-nats-stream", "OUTLET"},
       [&] { return static_cast<size_t>(std::max<int64_t>(0, stream.messages("OUTLET"))); }},
      {"gRPC",
       {"-nats-url", nats.url(), "-rpc-address", rpc.address()},
       [&] { return rpc.calls(); }},
      {"log service",
       {"-nats-url", nats.url(), "-access-watch-key", "k", "-log-service-url", https.url(),
        "-log-service-ca", https.certificate()},
       [&] { return https.received().size(); }},
  };
  struct Source {
    const char* name;
    std::string path;
    std::vector<std::string> args;
  };
  const std::string missing_log = "/nonexistent/access.log";
  const std::string missing_capture = "/nonexistent/x.pcap";
  const Source sources[] = {
      {"nginx replay", missing_log, {"-nginx-replay", missing_log, "-nginx-format", kCombined}},
      {"followed nginx log", missing_log, {"-nginx-log", missing_log, "-nginx-format", kCombined}},
      {"capture file", missing_capture, {"-pcap-file", missing_capture}},
  };
  for (const Outlet& outlet : outlets) {
    for (const Source& source : sources) {
      SCOPED_TRACE(std::string(outlet.name) + " <- " + source.name);
      const RunResult run = runProcess(sensor(concat(outlet.args, source.args)), "", 30s);
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.exit_code, 1) << "not a signal (128+N): " << run.err;
      int naming = 0;
      for (const std::string& line : logMessages(run.err)) {
        if (line.find(source.path) != std::string::npos &&
            line.find("No such file or directory") != std::string::npos) {
          ++naming;
        }
      }
      EXPECT_EQ(naming, 1) << run.err;
      EXPECT_EQ(outlet.delivered(), 0u);
    }
  }
}

// The JetStream outlet when no record was ever built: a followed log that stays empty until
// SIGTERM stops the run.
TEST(Outlet, StreamStoppedBeforeTheFirstRecordOfAFollowedLogExitsZero) {
  TempDir dir;
  NatsServer nats(0, jetStreamArgs(dir.file("js")));
  ASSERT_TRUE(nats.ready());
  const std::string log = dir.write("access.log", "");
  const int port = freePort();
  BackgroundProcess run(
      sensor({"-nats-url", nats.url(), "-nats-queue", "outlet.follow", "-nats-stream", "FOLLOW",
              "-nginx-log", log, "-nginx-format", kCombined, "-metrics-address",
              "127.0.0.1:" + std::to_string(port)}));
  // Running: the source has started and the endpoint says so.
  ASSERT_TRUE(waitUntil(
      [&] {
        const HttpReply reply = httpGet("127.0.0.1", port, "/metrics");
        return reply.status == 200 &&
               reply.body.find("\ndozorovudid_source_running 1\n") != std::string::npos;
      },
      20s))
      << run.err();
  EXPECT_EQ(run.stop(SIGTERM, 20s), 0) << run.err();
  const std::vector<std::string> messages = logMessages(run.err());
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& line) {
    return line.rfind("stopped: 0 records handed over", 0) == 0;
  })) << run.err();
  JetStreamReader stream(nats.url());
  EXPECT_EQ(stream.messages("FOLLOW"), 0);
}

// The JetStream outlet when a file source ends on its own without building any record.
TEST(Outlet, StreamFedNoRecordByAFinishedSourceExitsZero) {
  TempDir dir;
  NatsServer nats(0, jetStreamArgs(dir.file("js")));
  ASSERT_TRUE(nats.ready());
  struct Case {
    const char* name;
    std::vector<std::string> source;
  };
  const Case cases[] = {
      {"empty nginx replay",
       {"-nginx-replay", dir.write("empty.log", ""), "-nginx-format", kCombined}},
      {"nginx replay with no matching line",
       {"-nginx-replay", dir.write("bad.log", "not an access log line\nnor this\n"),
        "-nginx-format", kCombined}},
      {"capture file without frames",
       {"-pcap-file", dir.write("empty.pcap", capture::test::pcapFile({}))}},
  };
  JetStreamReader stream(nats.url());
  ASSERT_TRUE(stream.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = runProcess(sensor(concat({"-nats-url", nats.url(), "-nats-queue",
                                                    "outlet.none", "-nats-stream", "NONE"},
                                                   c.source)),
                                     "", 30s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(stream.messages("NONE"), 0);
  }
}

// A capture file read into a stream: the file source waits for room in the window of
// unacknowledged records, so a file far larger than the window arrives whole; each record
// once, under an id of its own. Reading the same file again adds nothing.
TEST(Outlet, CaptureFileIntoAStreamArrivesWholeAndOnce) {
  TempDir dir;
  NatsServer nats(0, jetStreamArgs(dir.file("js")));
  ASSERT_TRUE(nats.ready());
  JetStreamReader reader(nats.url());
  ASSERT_TRUE(reader.ok());
  constexpr int kMany = 10'000;  // well above the 4096 records the window holds
  std::vector<std::string> many;
  for (int i = 0; i < kMany; ++i) many.push_back("/r/" + std::to_string(i));
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> extra;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"the sample capture",
       std::string(DOZ_FIXTURES_DIR) + "/capture/http-sample.pcap",
       {"-filter", "tcp or (vlan and tcp)"},
       {"/index.html", "/v6?q=1", "/form"}},
      {"10000 requests", dir.write("many.pcap", getRequestsCapture(kMany)), {}, many},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "CAPTURE" + std::to_string(++n);
    const auto argv = sensor(
        concat({"-nats-url", nats.url(), "-nats-queue", "outlet.capture." + std::to_string(n),
                "-nats-stream", name, "-pcap-file", c.file},
               c.extra));
    const int64_t expected = static_cast<int64_t>(c.urls.size());
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("run " + std::to_string(round));
      const RunResult run = runProcess(argv, "", 60s);
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
      // The run waited for every acknowledgement, so the stream is complete now.
      const int64_t held = reader.messages(name);
      EXPECT_EQ(held, expected);
      if (held <= 0) continue;
      const std::vector<StoredMessage> stored = reader.readAll(name);
      std::set<std::string> ids;
      std::map<std::string, int> seen;
      for (const StoredMessage& m : stored) {
        ids.insert(m.id);
        ++seen[urlOf(m.data)];
      }
      EXPECT_EQ(ids.size(), stored.size()) << "every record has an id of its own";
      EXPECT_EQ(ids.count(""), 0u) << "every record has an id";
      int missing = 0, repeated = 0;
      for (const std::string& url : c.urls) {
        const auto it = seen.find(url);
        if (it == seen.end()) {
          ++missing;
        } else if (it->second > 1) {
          ++repeated;
        }
      }
      const std::set<std::string> wanted(c.urls.begin(), c.urls.end());
      const auto foreign = std::count_if(
          seen.begin(), seen.end(), [&](const auto& url) { return !wanted.contains(url.first); });
      EXPECT_EQ(missing, 0);
      EXPECT_EQ(repeated, 0);
      EXPECT_EQ(foreign, 0) << "nothing but the file's requests";
    }
  }
}

// The "[addr] url" trace lines of a log, in order.
std::vector<std::string> tracedUrls(const std::string& log) {
  static const std::regex kTrace(R"(^\[[^\]]*\] (\S+)$)");
  std::vector<std::string> out;
  for (const std::string& line : logMessages(log)) {
    std::smatch m;
    if (std::regex_match(line, m, kTrace)) out.push_back(m[1]);
  }
  return out;
}

// How many of `urls` are "/r/0", "/r/1", ... in that order from the start.
size_t prefixLength(const std::vector<std::string>& urls) {
  size_t i = 0;
  while (i < urls.size() && urls[i] == "/r/" + std::to_string(i)) ++i;
  return i;
}

// SIGTERM while a replay sends as fast as it can: every record built before the stop (each
// traced) leaves, in the file's order, with no gap; the run exits 0.
TEST(Outlet, SigtermInAReplayBurstDeliversEveryTracedRecordInOrder) {
  constexpr int kLines = 300'000;
  constexpr int kTries = 3;
  TempDir dir;
  NatsServer nats;
  ASSERT_TRUE(nats.ready());
  // One time stamp for all: the replay never waits between lines.
  const std::string log = dir.write("access.log", combinedLines(kLines));
  static const std::regex kStopped(R"(stopped: (\d+) records handed over, (\d+) of them)");
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    const std::string subject = "outlet.burst." + std::to_string(attempt);
    NatsSubscriber sub(nats.url(), subject);
    ASSERT_TRUE(sub.ok());
    BackgroundProcess run(sensor({"-nats-url", nats.url(), "-nats-queue", subject, "-nginx-replay",
                                  log, "-nginx-format", kCombined, "-trace"}));
    ASSERT_TRUE(waitUntil([&] { return sub.count() > 0; }, 20s)) << run.err().substr(0, 2000);
    const int status = run.stop(SIGTERM, 20s);
    const std::string err = run.err();
    EXPECT_EQ(status, 0) << err.substr(err.size() - std::min<size_t>(err.size(), 2000));
    const std::vector<std::string> traced = tracedUrls(err);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, kStopped))
        << err.substr(err.size() - std::min<size_t>(err.size(), 2000));
    const size_t handed_over = std::stoull(m[1]);
    EXPECT_EQ(std::stoull(m[2]), 0u) << "not delivered in time";

    // The run has ended: what it published is at the server already, only in transit to us.
    std::vector<std::string> received;
    for (const std::string& bytes : sub.waitFor(std::max(traced.size(), handed_over), 5s)) {
      received.push_back(urlOf(bytes));
    }
    const size_t traced_prefix = prefixLength(traced);
    const size_t received_prefix = prefixLength(received);
    EXPECT_EQ(traced_prefix, traced.size()) << "the trace follows the file without a gap";
    EXPECT_EQ(received_prefix, received.size())
        << "received in the file's order without a gap; first out of place: "
        << (received_prefix < received.size() ? received[received_prefix] : "");
    EXPECT_GE(received.size(), traced.size()) << "every traced record is received";
    EXPECT_GE(received.size(), handed_over) << "every record handed over is received";
    EXPECT_LT(received.size(), static_cast<size_t>(kLines)) << "the stop came mid-burst";
    std::cout << "[          ] try " << attempt << ": traced " << traced.size() << ", handed over "
              << handed_over << ", received " << received.size() << "\n";
  }
}

}  // namespace
}  // namespace doz::test
