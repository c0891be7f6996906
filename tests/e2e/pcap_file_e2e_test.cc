// The sensor reads capture files as a process: records go to a real nats-server, the log to
// standard error, and the exit status tells whether the whole file was read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record/request.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"

namespace doz::test {
namespace {

std::string fixture(const std::string& name) {
  return std::string(DOZ_FIXTURES_DIR) + "/capture/" + name;
}

std::vector<std::string> urls(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    record::Request r;
    const auto* bytes = reinterpret_cast<const uint8_t*>(m.data());
    if (r.Unmarshal(std::span<const uint8_t>(bytes, m.size()))) out.push_back(r.Url);
  }
  std::sort(out.begin(), out.end());
  return out;
}

RunResult runSensor(const std::string& subject, const std::string& file,
                    const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{builtProgram("dozorovudid"),
                                "-nats-url",
                                sharedNatsURL(),
                                "-nats-queue",
                                subject,
                                "-pcap-file",
                                file,
                                "-use-x-forwarded"};
  args.insert(args.end(), more.begin(), more.end());
  return runProcess(args, "", std::chrono::seconds(30));
}

TEST(PcapFile, WholeFileIsDeliveredAndTheRunEndsWithStatusZero) {
  NatsSubscriber sub(sharedNatsURL(), "pcap.whole");
  ASSERT_TRUE(sub.ok());
  const RunResult run = runSensor("pcap.whole", fixture("ethernet.pcapng"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(urls(sub.waitFor(3)),
            (std::vector<std::string>{"/eth/form", "/eth/index.html", "/eth/v6?q=1"}));
  EXPECT_NE(run.err.find("application layer too small!"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Failed to parse HTTP header: invalid method \"HTTP/1.1\""),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
}

TEST(PcapFile, ReassembledEveryRequestOnceAndOneSummaryLine) {
  // 150 requests to nginx: heads over several segments, pipelining, re-sent segments.
  NatsSubscriber sub(sharedNatsURL(), "pcap.reassembled");
  ASSERT_TRUE(sub.ok());
  const RunResult run =
      runSensor("pcap.reassembled", std::string(DOZ_FIXTURES_DIR) + "/reassembly/small.pcap",
                {"-reassemble", "-filter", "tcp port 8080"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> found = urls(sub.waitFor(150));
  EXPECT_EQ(found.size(), 150u);
  EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end()) << "no URL twice";
  EXPECT_EQ(run.err.find("Failed to parse"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("reassembly: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" 150 requests, "), std::string::npos) << run.err;
}

TEST(PcapFile, FileCutInsideAFrameDeliversWhatCameBeforeThenFailsWithStatusOne) {
  NatsSubscriber sub(sharedNatsURL(), "pcap.cut");
  ASSERT_TRUE(sub.ok());
  const RunResult run = runSensor("pcap.cut", fixture("truncated.pcap"));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(urls(sub.waitFor(2)), (std::vector<std::string>{"/eth/index.html", "/eth/v6?q=1"}));
  const std::string error = fixture("truncated.pcap") + ": truncated dump file";
  const size_t at = run.err.find(error);
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_LT(run.err.find("application layer too small!"), at)
      << "the frames before the cut are handled before the error ends the run";
  EXPECT_EQ(run.err.find('\n', at), run.err.size() - 1) << "the error is the last line";
}

TEST(PcapFile, UnreadableFilesEndTheRunWithStatusOneAndTheirName) {
  struct Case {
    const char* name;
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {"missing", fixture("missing.pcap"), "No such file or directory"},
      {"not a capture", fixture("not-a-capture.pcap"), "unknown file format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = runSensor("pcap.unreadable", c.path);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(c.path + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace doz::test
