// The outlet between every source and the sink: each source waits for room before each
// record, reads its whole input when the sink drops everything, hands over after a stop what
// it had built, and names records by their place only for a sink that keeps names.
#include "pipeline/outlet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_file.h"
#include "capture/frames.h"
#include "capture/segment_batch.h"
#include "capture/worker_pool.h"
#include "logs/apache_source.h"
#include "logs/formats/nginx_format.h"
#include "logs/nginx_source.h"
#include "pipeline/delivery_stage.h"
#include "pipeline/metrics.h"
#include "pipeline/source_context.h"
#include "pipeline/test_sinks.h"
#include "request_list/replay_file.h"
#include "settings/config.h"
#include "support/process.h"
#include "support/source_harness.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/file_identity.h"
#include "util/log.h"
#include "util/random.h"

namespace doz::pipeline {
namespace {

using namespace std::chrono_literals;
using test::RefusingSink;
using test::Releaser;
using test::WindowSink;

constexpr uint64_t kWindow = 16;
constexpr int64_t kStart = 1'765'000'000'000'000'000;  // the manual clock's start
const std::string kNginxFormat(logs::kNginxCombinedFormat);

// Settings, counters and a stop around one sink, as the application gives them a source.
struct Rig {
  explicit Rig(Sink& sink) : outlet(sink, metrics, count, stop.get_token()) {}
  SourceContext context() {
    return SourceContext{
        .config = config,
        .outlet = outlet,
        .publishJSON = [](std::string_view, std::string_view) { return util::Status(); },
        .requestCount = count,
        .metrics = metrics,
        .clock = clock,
        .random = util::processRandom(),
        .stop = stop.get_token()};
  }

  settings::Config config;
  Metrics metrics;
  std::atomic<uint64_t> count{0};
  util::ManualClock clock{kStart};
  std::stop_source stop;
  Outlet outlet;
};

// The source logs format checks and the like; the tests read none of it.
class QuietLog {
 public:
  QuietLog() {
    util::setLogSinkForTesting([](std::string_view) {});
  }
  ~QuietLog() { util::setLogSinkForTesting({}); }
};

std::vector<std::string> requestUrls(size_t n) {
  std::vector<std::string> urls;
  for (size_t i = 0; i < n; ++i) urls.push_back("/r/" + std::to_string(i));
  return urls;
}

// The URLs of `urls` that an input's requests have (no probes, no lines that were there).
std::vector<std::string> requestsAmong(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    if (url.starts_with("/r/")) out.push_back(url);
  }
  return out;
}

std::string combinedLog(const std::vector<std::string>& urls) {
  std::string text;
  for (const auto& url : urls) {
    text += "192.0.2.7 - - [15/Dec/2026:12:00:00 +0000] \"GET " + url +
            " HTTP/1.1\" 200 612 \"-\" \"UA/1.0\"\n";
  }
  return text;
}

std::string requestList(const std::vector<std::string>& urls) {
  std::string text;
  for (const auto& url : urls) text += "192.0.2.7 " + url + "\n";
  return text;
}

// A little-endian pcap file of Ethernet frames, each one segment holding one GET request.
std::string captureFile(const std::vector<std::string>& urls) {
  namespace frames = capture::test;
  std::vector<frames::Bytes> all;
  uint32_t seq = 0;
  for (const auto& url : urls) {
    const std::string request =
        "GET " + url + " HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: outlet-test/1.0\r\n\r\n";
    all.push_back(frames::ethernet(
        0x0800, frames::ipv4(frames::kClient4, frames::kServer4, 6,
                             frames::tcp(51000, 80, ++seq, frames::text(request)))));
  }
  return frames::pcapFile(all);
}

// How a source ends: at the end of its input, never (following a log, whose lines are
// appended after it starts), or never either, reading its list again and again.
enum class Ends { AtTheEnd, Following, Looping };

struct SourceCase {
  const char* name;
  Ends ends;
  size_t offering_threads;  // one: the records are offered in input order
  size_t records;           // the requests of the input
  std::string (*input)(const std::vector<std::string>& urls);
  util::Status (*run)(const SourceContext& ctx, const std::string& path);
};

// Runs `c`'s source over an input of `urls` until it has offered at least `wanted` of them
// (a list: over all its passes), then stops it unless it ended on its own. Fails the test,
// and stops the source, when that takes longer than a generous deadline.
util::Status runSource(const SourceCase& c, Rig& rig, const test::KeepingSink& sink,
                       const std::vector<std::string>& urls, size_t wanted) {
  doz::test::TempDir dir;
  const std::string path = dir.write(
      "input", c.input(c.ends == Ends::Following ? std::vector<std::string>{"/old"} : urls));
  rig.config.RequestsFile = path;
  const SourceContext ctx = rig.context();
  util::Status status;
  std::atomic<bool> ended{false};
  std::jthread source([&] {
    status = c.run(ctx, path);
    ended = true;
  });
  auto append = [&](const std::vector<std::string>& lines) {
    std::ofstream(path, std::ios::app | std::ios::binary) << c.input(lines) << std::flush;
  };
  const auto offered = [&] { return requestsAmong(sink.urls()).size() >= wanted; };
  switch (c.ends) {
    case Ends::AtTheEnd:
      EXPECT_TRUE(doz::test::waitUntil([&] { return ended.load(); }, 30s))
          << "the source did not reach the end of its input";
      break;
    case Ends::Following:
      // The follower starts at the end of the file: append probes until one comes through.
      EXPECT_TRUE(doz::test::waitUntil([&] {
        append({"/probe"});
        return doz::test::waitUntil([&] { return sink.offers() > 0; }, 100ms);
      }));
      append(urls);
      [[fallthrough]];
    case Ends::Looping:
      EXPECT_TRUE(doz::test::waitUntil(offered, 30s)) << "the input's records were not offered";
      EXPECT_FALSE(ended.load()) << "a source that runs until stopped ended";
      break;
  }
  rig.stop.request_stop();
  source.join();
  return status;
}

const SourceCase kSources[] = {
    {"NginxReplay", Ends::AtTheEnd, 1, 4 * kWindow, combinedLog,
     [](const SourceContext& ctx, const std::string& path) {
       return logs::nginxLogReplay(ctx, path, kNginxFormat);
     }},
    {"ApacheReplay", Ends::AtTheEnd, 1, 4 * kWindow, combinedLog,
     [](const SourceContext& ctx, const std::string& path) {
       return logs::apacheLogReplay(ctx, path);
     }},
    {"NginxFollow", Ends::Following, 1, 4 * kWindow, combinedLog,
     [](const SourceContext& ctx, const std::string& path) {
       return logs::nginxLogCapture(ctx, path, kNginxFormat);
     }},
    {"ApacheFollow", Ends::Following, 1, 4 * kWindow, combinedLog,
     [](const SourceContext& ctx, const std::string& path) {
       return logs::apacheLogCapture(ctx, path);
     }},
    {"RequestList", Ends::Looping, 1, 4 * kWindow, requestList,
     [](const SourceContext& ctx, const std::string&) { return request_list::replayFile(ctx); }},
    // Enough frames to fill the workers' queue, so that every worker offers.
    {"CaptureFile", Ends::AtTheEnd, capture::WorkerPool<capture::SegmentBatch>::defaultThreads(),
     64 * kWindow, captureFile,
     [](const SourceContext& ctx, const std::string& path) {
       return capture::pcapFileCapture(ctx, path);
     }},
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

class EverySource : public ::testing::TestWithParam<SourceCase> {
 protected:
  QuietLog quiet_;
};

// A source that offers without waiting for room overfills the window at once.
TEST_P(EverySource, OffersNoRecordWhileTheSinkHasNoRoom) {
  const SourceCase& c = GetParam();
  WindowSink sink(kWindow, c.offering_threads - 1);
  Rig rig(sink);
  const std::vector<std::string> urls = requestUrls(c.records);
  util::Status status;
  {
    Releaser releaser(sink);
    status = runSource(c, rig, sink, urls, urls.size());
  }
  EXPECT_TRUE(status.isOk()) << status.message();
  EXPECT_EQ(sink.violations(), 0u) << "records offered while the window was full";
  std::vector<std::string> got = requestsAmong(sink.urls());
  std::vector<std::string> want = urls;
  if (c.ends == Ends::Looping && got.size() > want.size()) got.resize(want.size());
  if (c.offering_threads > 1) {
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
  }
  EXPECT_EQ(got, want);
}

// A sink that drops every record must not make a source stop reading, wait or lose count.
TEST_P(EverySource, ReadsItsWholeInputWhenTheSinkDropsEverything) {
  const SourceCase& c = GetParam();
  RefusingSink sink;
  Rig rig(sink);
  const std::vector<std::string> urls = requestUrls(c.records);
  const size_t passes = c.ends == Ends::Looping ? 3 : 1;
  const util::Status status = runSource(c, rig, sink, urls, passes * urls.size());
  EXPECT_TRUE(status.isOk()) << status.message();
  std::vector<std::string> got = requestsAmong(sink.urls());
  ASSERT_GE(got.size(), passes * urls.size());
  if (c.ends == Ends::Looping) {
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], urls[i % urls.size()]) << "record " << i << " of the passes";
    }
  } else {
    std::vector<std::string> want = urls;
    if (c.offering_threads > 1) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(rig.metrics.records.get(), sink.offers()) << "every record handed over is counted";
  EXPECT_EQ(rig.count.load(), sink.offers());
}

INSTANTIATE_TEST_SUITE_P(Sources, EverySource, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

record::Request requestFor(const std::string& url) {
  record::Request r;
  r.Url = url;
  return r;
}

// After a stop, what a source had built still goes out: through a delivery stage and from
// deliver() calls waiting for room, once room comes or, at the latest, at the bound after the
// stop. A source asking to read more is told to stop, even while it waits for room.
TEST(OutletStop, RecordsBuiltBeforeTheStopAreStillOffered) {
  struct Case {
    const char* name;
    bool room_comes;
    bool encoded;
  };
  const Case cases[] = {
      {"room comes after the stop", true, false},
      {"room comes after the stop, the stage handing over encodings", true, true},
      {"room never comes", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three threads offer: the stage's and two calling deliver().
    WindowSink sink(1, 2);
    sink.takes_encoding = c.encoded;
    Rig rig(sink);
    ASSERT_TRUE(rig.outlet.deliver(requestFor("/first")).accepted);  // the window is full now

    auto stage = std::make_unique<DeliveryStage>(rig.outlet);
    for (int i = 0; i < 3; ++i) {
      stage->next().Url = "/stage/" + std::to_string(i);
      stage->commit();
    }
    stage->flush();
    std::vector<std::jthread> delivering;
    for (int i = 0; i < 2; ++i) {
      delivering.emplace_back(
          [&rig, i] { rig.outlet.deliver(requestFor("/deliver/" + std::to_string(i))); });
    }
    std::atomic<int> may_read{-1};
    std::jthread reader([&] { may_read = rig.outlet.waitToRead() ? 1 : 0; });

    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink.offers(), 1u) << "offered while the sink had no room";
    EXPECT_EQ(may_read.load(), -1) << "told to read while the sink had no room";

    rig.stop.request_stop();
    EXPECT_TRUE(doz::test::waitUntil([&] { return may_read.load() != -1; }))
        << "a stop did not end the wait to read";
    EXPECT_EQ(may_read.load(), 0);
    EXPECT_FALSE(rig.outlet.waitToRead());

    std::unique_ptr<Releaser> releaser;
    if (c.room_comes) releaser = std::make_unique<Releaser>(sink, 1);
    const auto bound = std::chrono::nanoseconds(Outlet::kAfterStopNanos);
    EXPECT_TRUE(doz::test::waitUntil(
        [&] { return sink.offers() == 6; },
        std::chrono::duration_cast<std::chrono::milliseconds>(bound + std::chrono::seconds(10))))
        << "records built before the stop were not offered";
    // Room at last, so that threads still waiting (the test has failed then) end.
    if (!releaser) releaser = std::make_unique<Releaser>(sink, 1);
    for (auto& t : delivering) t.join();
    reader.join();
    stage.reset();
    releaser.reset();

    if (c.room_comes) {
      EXPECT_EQ(sink.violations(), 0u) << "offered beyond the room that came";
      EXPECT_EQ(sink.accepted(), 6u);
    }
    std::vector<std::string> urls = sink.urls();
    std::vector<std::string> from_stage;
    std::copy_if(urls.begin(), urls.end(), std::back_inserter(from_stage),
                 [](const std::string& url) { return url.starts_with("/stage/"); });
    EXPECT_EQ(from_stage, (std::vector<std::string>{"/stage/0", "/stage/1", "/stage/2"}));
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"/deliver/0", "/deliver/1", "/first", "/stage/0",
                                              "/stage/1", "/stage/2"}));
    EXPECT_EQ(rig.metrics.records.get(), 6u);
  }
}

// A sink that keeps names gets "<dev>:<ino>:<fingerprint>:<position>" (hexadecimal but the
// position) for each record with a place, one file after another and from either way out;
// a record without a file, and every record of a sink that keeps none, get no name.
TEST(OutletNames, RecordsAreNamedByTheirPlaceOnlyForASinkThatKeepsNames) {
  const util::FileIdentity a{
      .device = 0x803, .inode = 0x1f, .fingerprint_bytes = 12, .fingerprint = 0xdeadbeef};
  // Another file on the same inode (a rotated log): only its first bytes tell it apart.
  const util::FileIdentity a_rotated{
      .device = 0x803, .inode = 0x1f, .fingerprint_bytes = 12, .fingerprint = 0xc0ffee};
  const util::FileIdentity b{.device = 0xfd00,
                             .inode = 0x123456789a,
                             .fingerprint_bytes = 64,
                             .fingerprint = 0xffffffffffffffff};
  const SourcePlace places[] = {{&a, 7}, {}, {&b, 123456789012}, {&a_rotated, 5}, {&a, 0}};
  const std::vector<std::string> names = {"803:1f:deadbeef:7", "",
                                          "fd00:123456789a:ffffffffffffffff:123456789012",
                                          "803:1f:c0ffee:5", "803:1f:deadbeef:0"};

  struct Case {
    const char* name;
    bool wants_origin;
    bool through_stage;
    bool encoded;
  };
  const Case cases[] = {
      {"deliver, a sink that keeps names", true, false, false},
      {"deliver, a sink that keeps none", false, false, false},
      {"delivery stage, a sink that keeps names", true, true, false},
      {"delivery stage handing over encodings, a sink that keeps names", true, true, true},
      {"delivery stage, a sink that keeps none", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doz::test::RecordingSink sink;
    sink.wants_origin = c.wants_origin;
    sink.takes_encoding = c.encoded;
    Metrics metrics;
    std::atomic<uint64_t> count{0};
    Outlet outlet(sink, metrics, count, {});
    if (c.through_stage) {
      DeliveryStage stage(outlet);
      for (const SourcePlace& place : places) {
        stage.next().Url = "/x";
        stage.commit(place);
      }
    } else {
      for (const SourcePlace& place : places) outlet.deliver(requestFor("/x"), place);
    }
    EXPECT_EQ(sink.origins(),
              c.wants_origin ? names : std::vector<std::string>(std::size(places), ""));
  }
}

}  // namespace
}  // namespace doz::pipeline
