#include "capture/capture_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_file.h"
#include "capture/capture_handle.h"
#include "capture/capture_harness.h"
#include "capture/frame_decoder.h"
#include "capture/frames.h"
#include "capture/packet_path.h"
#include "net/ip_checker.h"
#include "support/process.h"
#include "support/source_harness.h"
#include "support/temp_dir.h"
#include "support/tiny_http_server.h"
#include "util/clock.h"
#include "util/dead_letter_queue.h"
#include "util/file_identity.h"
#include "util/log.h"

namespace doz::capture {
namespace {

TEST(PcapFileCapture, EverySegmentTakesThePacketPath) {
  CaptureHarness h;
  h.config.UseXForwardedAsSource = true;
  // In a savefile the 802.1Q tag is inline, where a plain "tcp" filter does not look.
  h.config.Filter = "tcp or (vlan and tcp)";
  ASSERT_TRUE(pcapFileCapture(h.context(), kSample).isOk());

  // SYN and UDP are not counted; the response and the 20-byte segment are.
  EXPECT_EQ(h.count, 5u);
  const auto records = h.records();
  ASSERT_EQ(records.size(), 3u);

  EXPECT_EQ(records[0].Url, "/index.html");
  EXPECT_EQ(records[0].IpSrc, "198.51.100.4");
  EXPECT_EQ(records[0].IpDst, "192.0.2.10");
  EXPECT_EQ(records[0].PortSrc, 51000u);
  EXPECT_EQ(records[0].TcpSeq, 1001u);
  EXPECT_EQ(records[0].CreatedAt, 1700000000000002000);
  EXPECT_EQ(records[0].Source, "203.0.113.7");
  EXPECT_EQ(records[0].UserAgent, "sample/1.0");

  EXPECT_EQ(records[1].Url, "/v6?q=1");
  EXPECT_EQ(records[1].IpSrc, "2001:db8::1");
  EXPECT_EQ(records[1].IpDst, "2001:db8::2");
  EXPECT_EQ(records[1].PortDst, 8080u);
  EXPECT_EQ(records[1].TcpSeq, 77u);
  EXPECT_EQ(records[1].Host, "v6.example");

  EXPECT_EQ(records[2].Method, "POST");
  EXPECT_EQ(records[2].Url, "/form");
  EXPECT_EQ(records[2].CreatedAt, 1700000000000006000);

  EXPECT_EQ(h.logLinesContaining("application layer too small!"), 1u);
  EXPECT_EQ(h.logLinesContaining("Failed to parse HTTP header: invalid method \"HTTP/1.1\""), 1u);

  // Every frame the filter passed is counted (the UDP datagram is not), and every segment
  // with data that became no record is counted by its reason.
  const pipeline::Metrics& m = h.base.metrics;
  EXPECT_EQ(m.packets.get(), 6u);
  EXPECT_EQ(m.records.get(), 3u);
  using pipeline::ParseFailure;
  EXPECT_EQ(m.parse_failures[static_cast<size_t>(ParseFailure::TooSmall)].get(), 1u);
  EXPECT_EQ(m.parse_failures[static_cast<size_t>(ParseFailure::HttpHeader)].get(), 1u);
  EXPECT_EQ(m.parse_failures[static_cast<size_t>(ParseFailure::Ajp13Request)].get(), 0u);
}

TEST(PcapFileCapture, FilterSelectsThePackets) {
  CaptureHarness h;
  h.config.Filter = "tcp port 51003";
  ASSERT_TRUE(pcapFileCapture(h.context(), kSample).isOk());
  EXPECT_EQ(h.count, 1u);
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Url, "/form");
}

TEST(PcapFileCapture, BadFilterReturnsLibpcapMessage) {
  CaptureHarness h;
  h.config.Filter = "tcp port";
  auto status = pcapFileCapture(h.context(), kSample);
  ASSERT_FALSE(status.isOk());
  EXPECT_NE(status.message().find("syntax error"), std::string::npos) << status.message();
}

// Traffic recorded between a real Apache (mod_proxy_ajp) and a container: one record per
// forwarded request; the container's replies and the body chunk are too short to count.
TEST(PcapFileCapture, RealAjp13TrafficFromApache) {
  CaptureHarness h;
  h.config.Protocol = "ajp13";
  h.config.Filter = "tcp dst port 18009";
  ASSERT_TRUE(
      pcapFileCapture(h.context(), std::string(DOZ_FIXTURES_DIR) + "/ajp13/ajp13-apache.pcap")
          .isOk());
  const auto records = h.records();
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.Url);
    EXPECT_EQ(r.IpSrc, "127.0.0.1");
    EXPECT_EQ(r.PortDst, 18009u);
    EXPECT_EQ(r.Protocol, "HTTP/1.1");
    EXPECT_EQ(r.Host, "front.example") << "X-Forwarded-Host wins over server_name";
  }
  EXPECT_EQ(records[0].Url, "/index.jsp") << "the query travels as an attribute";
  EXPECT_EQ(records[0].Method, "GET");
  EXPECT_EQ(records[0].UserAgent, "fixture-agent/1.0");
  EXPECT_EQ(records[0].Referer, "http://shop.example/start");
  EXPECT_EQ(records[0].Origin, "127.0.0.1");
  EXPECT_EQ(records[1].Url, "/cart/add");
  EXPECT_EQ(records[1].XForwardedFor, "198.51.100.10");
  EXPECT_EQ(records[1].AcceptLanguage, "de");
  EXPECT_EQ(records[2].Method, "HEAD");
  EXPECT_EQ(records[2].XRealIP, "198.51.100.11");
  EXPECT_EQ(records[2].Cookie, "JSESSIONID=abc123");
  EXPECT_EQ(records[3].Method, "POST");
  EXPECT_EQ(records[3].XRequestedWith, "XMLHttpRequest");
  EXPECT_EQ(records[4].Url, "/v6");
  EXPECT_EQ(records[4].Origin, "::1") << "the client came over IPv6";
  EXPECT_EQ(records[4].Source, "::1");
}

// The same seven frames (make_link_types.py) in every framing the reader must take.
TEST(PcapFileCapture, EveryFramingGivesTheRecordsOfThePerFramePath) {
  struct Case {
    const char* file;
    const char* filter;
    uint64_t frames_read;  // the filter drops the UDP datagram
  };
  const Case cases[] = {
      {"ethernet.pcap", "", 7},      {"ethernet.pcap", "tcp", 6},
      {"big-endian.pcap", "tcp", 6}, {"ethernet.pcapng", "tcp", 6},
      {"vlan.pcap", "", 7},          {"vlan.pcap", "tcp or (vlan and (tcp or (vlan and tcp)))", 6},
      {"linux-sll.pcap", "tcp", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " with filter '" + c.filter + "'");
    CaptureHarness h;
    h.config.UseXForwardedAsSource = true;
    h.config.Filter = c.filter;
    ASSERT_TRUE(pcapFileCapture(h.context(), fixture(c.file)).isOk());

    EXPECT_EQ(h.base.metrics.packets.get(), c.frames_read) << "every frame read is counted";
    EXPECT_EQ(h.count, 5u) << "the segments with data; not the SYN, not the UDP datagram";
    const auto records = h.records();
    ASSERT_EQ(records.size(), 3u);

    EXPECT_EQ(records[0].Url, "/eth/index.html");
    EXPECT_EQ(records[0].IpSrc, "198.51.100.4");
    EXPECT_EQ(records[0].IpDst, "192.0.2.10");
    EXPECT_EQ(records[0].PortSrc, 51000u);
    EXPECT_EQ(records[0].PortDst, 80u);
    EXPECT_EQ(records[0].TcpSeq, 1001u);
    EXPECT_EQ(records[0].CreatedAt, kFixtureSecond + 2000) << "the frame's own time stamp";
    EXPECT_EQ(records[0].Source, "203.0.113.7");
    EXPECT_EQ(records[0].UserAgent, "sample/1.0");

    EXPECT_EQ(records[1].Url, "/eth/v6?q=1");
    EXPECT_EQ(records[1].IpSrc, "2001:db8::1");
    EXPECT_EQ(records[1].IpDst, "2001:db8::2");
    EXPECT_EQ(records[1].PortDst, 8080u);
    EXPECT_EQ(records[1].TcpSeq, 77u);
    EXPECT_EQ(records[1].Host, "v6.example");
    EXPECT_EQ(records[1].Source, "203.0.113.9");
    EXPECT_EQ(records[1].CreatedAt, kFixtureSecond + 3000)
        << "nanosecond time stamps are read to the microsecond, as live capture reads them";

    EXPECT_EQ(records[2].Method, "POST");
    EXPECT_EQ(records[2].Url, "/eth/form");
    EXPECT_EQ(records[2].CreatedAt, kFixtureSecond + 6000);

    EXPECT_EQ(h.logLinesContaining("application layer too small!"), 1u);
    EXPECT_EQ(h.logLinesContaining("Failed to parse HTTP header: invalid method \"HTTP/1.1\""), 1u);

    const auto per_frame = perFrameRecords(fixture(c.file), h.config);
    ASSERT_EQ(per_frame.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) expectSameRecord(records[i], per_frame[i], true);
  }
}

TEST(PcapFileCapture, FileCutInsideAFrameEndsWithAnErrorAfterTheFramesBefore) {
  CaptureHarness h;
  const util::Status status = pcapFileCapture(h.context(), fixture("truncated.pcap"));
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.message().rfind(fixture("truncated.pcap") + ": truncated dump file", 0), 0u)
      << status.message();
  const auto records = h.records();
  ASSERT_EQ(records.size(), 2u) << "the two requests before the cut";
  EXPECT_EQ(records[0].Url, "/eth/index.html");
  EXPECT_EQ(records[1].Url, "/eth/v6?q=1");
  EXPECT_EQ(h.count, 4u);
  EXPECT_EQ(h.logLinesContaining("application layer too small!"), 1u);
}

TEST(PcapFileCapture, FilesThatCannotBeReadAreErrorsNamingThem) {
  struct Case {
    const char* name;
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {"missing file", "/nonexistent/capture.pcap", "No such file or directory"},
      {"not a capture", fixture("not-a-capture.pcap"), "unknown file format"},
      {"a directory", std::string(DOZ_FIXTURES_DIR) + "/capture", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureHarness h;
    const util::Status status = pcapFileCapture(h.context(), c.path);
    ASSERT_FALSE(status.isOk());
    EXPECT_EQ(status.message().rfind(c.path + ": ", 0), 0u) << status.message();
    EXPECT_NE(status.message().find(c.why), std::string::npos) << status.message();
    EXPECT_EQ(h.count, 0u);
    EXPECT_TRUE(h.records().empty());
  }
}

TEST(PcapFileCapture, StopRequestedEndsTheReading) {
  CaptureHarness h;
  h.base.stop.request_stop();
  EXPECT_TRUE(pcapFileCapture(h.context(), fixture("ethernet.pcap")).isOk());
  EXPECT_TRUE(h.records().empty()) << "nothing is read once the stop is requested";
}

// Writes frames::pcapFile(frames) to `path`; the path, or nothing when it cannot be written.
std::string writePcap(const std::string& path, const std::vector<frames::Bytes>& frames) {
  const std::string out = frames::pcapFile(frames);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return {};
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return path;
}

frames::Bytes requestFrame(const std::string& payload, uint32_t seq) {
  return frames::ethernet(0x0800, frames::ipv4({198, 51, 100, 4}, {192, 0, 2, 10}, 6,
                                               frames::tcp(51000, 80, seq, frames::text(payload))));
}

// Frame numbers count every frame of the file from 1: dead letters give them as position,
// and a sink that de-duplicates gets the same name for each record whenever the file is read.
TEST(PcapFileCapture, FramesAreNumberedForDeadLettersAndRecordNames) {
  const std::string pad(40, 'x');
  const std::string broken = "GET /b HTTP/1.1\r\nHost shop.example\r\n\r\n" + pad;
  const std::string path =
      writePcap(::testing::TempDir() + "/numbered.pcap",
                {requestFrame("GET /a HTTP/1.1\r\nHost: shop.example\r\n\r\n" + pad, 1),
                 requestFrame("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + pad, 2),
                 requestFrame(broken, 3),
                 requestFrame("GET /d HTTP/1.1\r\nHost: shop.example\r\n\r\n" + pad, 4)});
  ASSERT_FALSE(path.empty());

  std::vector<std::string> first_names;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first reading" : "second reading");
    CaptureHarness h;
    h.base.sink.wants_origin = true;
    std::vector<std::string> letters_json;
    std::mutex letters_mutex;
    {
      util::DeadLetterQueue letters("dead", [&](std::string_view, std::string_view json) {
        std::lock_guard lock(letters_mutex);
        letters_json.emplace_back(json);
        return util::Status::ok();
      });
      ASSERT_TRUE(pcapFileCapture(h.context(), path, &letters).isOk());
      ASSERT_TRUE(letters.drain(std::chrono::seconds(10)));
    }
    std::string reason;
    for (const std::string& line : h.logLines()) {
      if (line.find("Failed to parse HTTP header") != std::string::npos && reason.empty() &&
          line.find("\"HTTP/1.1\"") == std::string::npos) {
        reason = line.substr(20, line.size() - 21);  // without the time prefix and the LF
      }
    }
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(letters_json,
              std::vector<std::string>{util::DeadLetterQueue::toJSON(path, 3, reason, broken)})
        << "the response is no dead letter; the broken request is frame 3 of " << path;

    ASSERT_EQ(h.base.records().size(), 2u);
    std::vector<std::string> names = h.base.sink.origins();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto identity = util::readFileIdentity(fd);
    ::close(fd);
    ASSERT_TRUE(identity.isOk());
    const std::string file = util::identityText(*identity);
    EXPECT_EQ(names, (std::vector<std::string>{file + ":1", file + ":4"}));
    if (run == 0) {
      first_names = names;
    } else {
      EXPECT_EQ(names, first_names);
    }
  }
}

// A named pipe in a directory of its own, for captures sent through one as a writer sends
// them (tcpdump -w into a pipe).
class NamedPipe {
 public:
  NamedPipe() { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno); }
  ~NamedPipe() { closeWriter(); }

  // Whether this process holds the pipe open; before openWriter(), only a reader can.
  bool heldOpen() const {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(fd.path(), unreadable) == path) return true;
    }
    return false;
  }

  // Opens the writing end, with blocking writes, once a reader holds the pipe; false when
  // none came within the bound.
  bool openWriter() {
    const bool opened = doz::test::waitUntil([this] {
      writer_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer_ >= 0;
    });
    if (opened) ::fcntl(writer_, F_SETFL, ::fcntl(writer_, F_GETFL) & ~O_NONBLOCK);
    return opened;
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(writer_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The writer leaves; one is opened first if there is none, so a reader still waiting
  // for its first writer (in open(2), say) is let go too.
  void closeWriter() {
    if (writer_ < 0) writer_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

  doz::test::TempDir dir;
  const std::string path = dir.file("capture.pcap");

 private:
  int writer_ = -1;
};

frames::Bytes pipedRequest(int n) {
  return requestFrame("GET /pipe/" + std::to_string(n) + " HTTP/1.1\r\nHost: shop.example\r\n\r\n" +
                          std::string(40, 'x'),
                      static_cast<uint32_t>(n));
}

// A pipe without a writer, or whose writer keeps it open and sends nothing more, must not
// hold the source past the stop. At the end the writer leaves in any case, so that a reader
// deaf to the stop fails the test rather than hanging it.
TEST(PcapFileCapture, StopEndsTheWaitsOnANamedPipe) {
  struct Case {
    const char* name;
    bool writer;  // sends three frames and part of a fourth, then keeps the pipe open
  };
  const Case cases[] = {
      {"no writer has opened the pipe", false},
      {"the writer stopped sending inside a frame", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamedPipe pipe;
    CaptureHarness h;
    util::Status status;
    std::atomic<bool> returned{false};
    std::jthread source = h.start([&] {
      status = pcapFileCapture(h.context(), pipe.path);
      returned = true;
    });
    if (!c.writer) {
      EXPECT_TRUE(doz::test::waitUntil([&] { return pipe.heldOpen(); }))
          << "opening the pipe waits for no writer";
    } else if (const bool writing = pipe.openWriter(); !writing) {
      ADD_FAILURE() << "the source does not open the pipe";
    } else {
      const std::string capture =
          frames::pcapFile({pipedRequest(1), pipedRequest(2), pipedRequest(3), pipedRequest(4)});
      pipe.write(capture.substr(0, capture.size() - 20));
      EXPECT_TRUE(doz::test::waitUntil([&] { return h.base.sink.size() == 3; }))
          << "the frames that came are processed while the pipe is quiet";
    }
    h.base.stop.request_stop();
    EXPECT_TRUE(doz::test::waitUntil([&] { return returned.load(); }, std::chrono::seconds(5)))
        << "the stop ends the wait";
    pipe.closeWriter();
    source.join();
    EXPECT_TRUE(status.isOk()) << status.message();
  }
}

// Every record of a capture several times the pipe's capacity, through the reads and waits
// of a pipe, up to the writer's close.
TEST(PcapFileCapture, NamedPipeFedAWholeCaptureGivesEveryRecord) {
  constexpr int kFrames = 2000;
  std::vector<frames::Bytes> sent;
  for (int n = 1; n <= kFrames; ++n) sent.push_back(pipedRequest(n));
  const std::string capture = frames::pcapFile(sent);
  NamedPipe pipe;
  std::jthread writer([&] {
    if (pipe.openWriter()) pipe.write(capture);
    pipe.closeWriter();
  });
  CaptureHarness h;
  const util::Status status = pcapFileCapture(h.context(), pipe.path);
  writer.join();
  ASSERT_TRUE(status.isOk()) << status.message();
  std::set<std::string> urls;
  for (const record::Request& r : h.records()) urls.insert(r.Url);
  EXPECT_EQ(urls.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(h.base.metrics.packets.get(), static_cast<uint64_t>(kFrames));
}

}  // namespace
}  // namespace doz::capture
