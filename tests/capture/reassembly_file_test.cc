// Capture files read with -reassemble, against the web server's own log of the same traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_file.h"
#include "capture/capture_harness.h"

namespace doz::capture {
namespace {

const std::string kReassembly = std::string(DOZ_FIXTURES_DIR) + "/reassembly/";

// "port method url" of every request in nginx's log, whose lines end in
// "... request_length client_port connection connection_request".
std::vector<std::string> loggedRequests(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('"');
    const size_t close = line.find('"', open + 1);
    std::istringstream request(line.substr(open + 1, close - open - 1));
    std::string method;
    std::string url;
    request >> method >> url;
    std::istringstream tail(line.substr(line.rfind('"') + 1));
    std::string length;
    std::string port;
    tail >> length >> port;
    out.push_back(port + " " + method + " " + url);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The serial number r=N every URL of the fixture carries.
int serialOf(const std::string& url) {
  const size_t at = url.find("r=");
  return at == std::string::npos ? -1 : std::stoi(url.substr(at + 2));
}

TEST(ReassembledCaptureFile, EveryRequestTheServerLoggedOnceInStreamOrder) {
  // Heads over several segments, pipelined bursts, chunked and sized bodies, re-sent and
  // out-of-order segments, and sequence numbers that wrap inside heads.
  CaptureHarness h;
  h.config.Reassemble = true;
  h.config.Filter = "tcp port 8080";
  ASSERT_TRUE(pcapFileCapture(h.context(), kReassembly + "small.pcap").isOk());

  const std::vector<record::Request> records = h.base.records();
  std::vector<std::string> found;
  std::map<uint32_t, int> last_serial;  // by client port
  for (const record::Request& r : records) {
    found.push_back(std::to_string(r.PortSrc) + " " + r.Method + " " + r.Url);
    EXPECT_GT(serialOf(r.Url), last_serial[r.PortSrc]) << "a flow's records in stream order";
    last_serial[r.PortSrc] = serialOf(r.Url);
    EXPECT_EQ(r.IpSrc, "10.77.0.2");
    EXPECT_EQ(r.PortDst, 8080u);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, loggedRequests(kReassembly + "small.access.log"));

  const auto& m = h.base.metrics;
  EXPECT_EQ(m.reassembly_requests.get(), 150u);
  EXPECT_GT(m.reassembly_duplicate_bytes.get(), 0u) << "the fixture holds re-sent segments";
  EXPECT_EQ(m.reassembly_gaps.get(), 0u);
  EXPECT_EQ(m.reassembly_flows.get(), 0) << "every flow is forgotten at the end";
  EXPECT_EQ(h.logLinesContaining("Failed to parse"), 0u) << "responses are left alone silently";
  EXPECT_EQ(h.logLinesContaining("reassembly: "), 1u);
  EXPECT_EQ(h.logLinesContaining(" 150 requests, "), 1u);
}

TEST(ReassembledCaptureFile, OneHeadPerSegmentGivesThePerSegmentRecords) {
  for (const bool reassemble : {false, true}) {
    SCOPED_TRACE(reassemble ? "reassembled" : "per segment");
    CaptureHarness h;
    h.config.Reassemble = reassemble;
    h.config.Filter = "tcp";
    ASSERT_TRUE(pcapFileCapture(h.context(), fixture("ethernet.pcap")).isOk());
    const auto records = h.records();
    const auto per_frame = perFrameRecords(fixture("ethernet.pcap"), h.config);
    ASSERT_EQ(records.size(), per_frame.size());
    for (size_t i = 0; i < records.size(); ++i) expectSameRecord(records[i], per_frame[i], true);
  }
}

// Every frame of a capture ends in exactly one outcome of the ledger, read per segment or
// reassembled: the outcomes add up to the frames read.
TEST(ReassembledCaptureFile, EveryFrameReadLandsInExactlyOneLedgerCounter) {
  using O = pipeline::FrameOutcome;
  for (const bool reassemble : {false, true}) {
    SCOPED_TRACE(reassemble ? "reassembled" : "per segment");
    CaptureHarness h;
    h.config.Reassemble = reassemble;
    h.config.Filter = "";  // every frame, the server's and the handshakes too
    ASSERT_TRUE(pcapFileCapture(h.context(), kReassembly + "small.pcap").isOk());
    const auto& m = h.base.metrics;
    uint64_t counted = 0;
    for (const auto& c : m.frames) counted += c.get();
    EXPECT_EQ(counted, m.packets.get());
    const auto frames = [&m](O o) { return m.frames[static_cast<size_t>(o)].get(); };
    EXPECT_GT(frames(O::NoData), 0u) << "handshakes and acknowledgements";
    EXPECT_GT(frames(O::NotRequest), 0u) << "responses";
    if (reassemble) {
      EXPECT_GT(frames(O::Duplicate), 0u) << "re-sent segments";
      EXPECT_EQ(frames(O::TooSmall), 0u);
      EXPECT_EQ(frames(O::Gap) + frames(O::Unfinished) + frames(O::ParseFailed), 0u);
      EXPECT_EQ(h.logLinesContaining("frames: " + std::to_string(m.packets.get()) + " read: "), 1u);
    } else {
      EXPECT_GT(frames(O::ParseFailed), 0u) << "continuations of heads over several segments";
    }
  }
}

// AJP13 between a real apache2 (mod_proxy_ajp) and tomcat10 over a 1,500-byte link: Forward
// Requests over up to five segments, bodies announced and chunked (some never asked for, so
// the next Forward Request comes where the body was announced), re-sent segments.
TEST(ReassembledCaptureFile, EveryRequestApacheForwardedOverAjp13Once) {
  std::vector<std::string> logged;  // "method path" of apache's "%m %U %>s %I %B" lines
  {
    std::ifstream in(kReassembly + "ajp.access.log");
    std::string method;
    std::string path;
    std::string rest;
    while (in >> method >> path && std::getline(in, rest)) logged.push_back(method + " " + path);
  }
  std::sort(logged.begin(), logged.end());
  ASSERT_EQ(logged.size(), 120u);

  for (const bool reassemble : {false, true}) {
    SCOPED_TRACE(reassemble ? "reassembled" : "per segment");
    CaptureHarness h;
    h.config.Protocol = "ajp13";
    h.config.Reassemble = reassemble;
    h.config.Filter = "";
    ASSERT_TRUE(pcapFileCapture(h.context(), kReassembly + "ajp.pcap").isOk());
    std::vector<std::string> found;
    for (const record::Request& r : h.base.records()) {
      if (!r.Url.empty()) found.push_back(r.Method + " " + r.Url);
    }
    std::sort(found.begin(), found.end());
    const auto& m = h.base.metrics;
    uint64_t counted = 0;
    for (const auto& c : m.frames) counted += c.get();
    EXPECT_EQ(counted, m.packets.get()) << "every frame in exactly one ledger counter";
    if (reassemble) {
      EXPECT_EQ(found, logged);
      EXPECT_EQ(h.base.records().size(), logged.size()) << "bodies and replies are no records";
      EXPECT_EQ(m.reassembly_requests.get(), logged.size());
      EXPECT_EQ(h.logLinesContaining("Failed to parse AJP13"), 0u);
    } else {
      // Forward Requests over several segments are lost this way.
      EXPECT_LT(found.size(), logged.size() - 40);
    }
  }
}

}  // namespace
}  // namespace doz::capture
