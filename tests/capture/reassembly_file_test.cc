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

}  // namespace
}  // namespace doz::capture
