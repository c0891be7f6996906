// What the capture tests share: a harness that collects records and log lines, the capture
// fixtures, and the records of the per-frame path to compare a capture's records with.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_handle.h"
#include "capture/frame_decoder.h"
#include "capture/frames.h"
#include "capture/packet_path.h"
#include "net/ip_checker.h"
#include "support/source_harness.h"
#include "util/clock.h"
#include "util/log.h"

namespace doz::capture {

namespace frames = doz::capture::test;

inline const std::string kSample = std::string(DOZ_FIXTURES_DIR) + "/capture/http-sample.pcap";

// A source context whose publish callback and log are collected for inspection.
class CaptureHarness {
 public:
  explicit CaptureHarness(util::Clock& clock = util::realClock()) {
    base.clock = &clock;
    util::setLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    });
  }
  ~CaptureHarness() { util::setLogSinkForTesting({}); }

  pipeline::SourceContext context() { return base.context(); }
  template <typename F>
  std::jthread start(F body) {
    return base.start(std::move(body));
  }

  // Records so far, ordered by capture time.
  std::vector<record::Request> records() {
    std::vector<record::Request> out = base.records();
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
    return out;
  }

  bool hasRecordFor(const std::string& url) {
    const auto records = base.records();
    return std::any_of(records.begin(), records.end(),
                       [&](const record::Request& r) { return r.Url == url; });
  }

  record::Request recordFor(const std::string& url) {
    for (const auto& r : base.records()) {
      if (r.Url == url) return r;
    }
    return {};
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  size_t logLinesContaining(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  doz::test::SourceHarness base;
  settings::Config& config = base.config;
  std::atomic<uint64_t>& count = base.count;

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;  // guarded by mutex_
};

inline bool runningAsRoot() { return geteuid() == 0; }

inline std::string fixture(const std::string& name) {
  return std::string(DOZ_FIXTURES_DIR) + "/capture/" + name;
}

// Every frame of a capture file, as libpcap hands it to the reader.
struct FileFrames final : PacketReceiver {
  void onPacket(int64_t created_at, std::span<const uint8_t> bytes) override {
    frames.push_back({created_at, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  void onIdle() override {}
  struct Frame {
    int64_t created_at;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> frames;
};

// The records of the per-frame path that every capture uses (decode, then processPacket),
// fed one frame at a time on this thread, without the reader, the queue or the workers.
inline std::vector<record::Request> perFrameRecords(const std::string& path,
                                                    const settings::Config& config) {
  auto handle = CaptureHandle::openOffline(path, config.Filter);
  EXPECT_TRUE(handle.isOk()) << handle.message();
  if (!handle) return {};
  FileFrames file;
  while ((*handle)->read(64, file) == CaptureHandle::ReadOutcome::Packets) {
  }
  doz::test::SourceHarness base;
  base.config = config;
  const pipeline::SourceContext ctx = base.context();
  const net::IP checker = net::IP::NewIP();
  const PacketEnv env{ctx, checker};
  for (const auto& f : file.frames) {
    processPacket(env, decodeFrame((*handle)->linkType(), f.bytes), f.created_at);
  }
  return base.records();
}

inline void expectSameRecord(const record::Request& a, const record::Request& b, bool same_time) {
  EXPECT_EQ(a.Url, b.Url);
  EXPECT_EQ(a.Method, b.Method);
  EXPECT_EQ(a.Protocol, b.Protocol);
  EXPECT_EQ(a.Host, b.Host);
  EXPECT_EQ(a.Origin, b.Origin);
  EXPECT_EQ(a.IpSrc, b.IpSrc);
  EXPECT_EQ(a.IpDst, b.IpDst);
  EXPECT_EQ(a.PortSrc, b.PortSrc);
  EXPECT_EQ(a.PortDst, b.PortDst);
  EXPECT_EQ(a.TcpSeq, b.TcpSeq);
  EXPECT_EQ(a.Source, b.Source);
  EXPECT_EQ(a.XForwardedFor, b.XForwardedFor);
  EXPECT_EQ(a.XRealIP, b.XRealIP);
  EXPECT_EQ(a.UserAgent, b.UserAgent);
  EXPECT_EQ(a.Accept, b.Accept);
  if (same_time) {
    EXPECT_EQ(a.CreatedAt, b.CreatedAt);
  }
}

inline constexpr int64_t kFixtureSecond = 1'700'000'100'000'000'000;

}  // namespace doz::capture
