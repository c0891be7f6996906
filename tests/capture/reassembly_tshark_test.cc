// Capture files read with -reassemble, against tshark's own TCP and HTTP reassembly of them.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_file.h"
#include "capture/capture_harness.h"

namespace doz::capture {
namespace {

const std::string kReassembly = std::string(DOZ_FIXTURES_DIR) + "/reassembly/";

// A request is named by "client_port method url": every URL of the fixtures carries a
// serial number r=N.
std::string keyOf(const std::string& port, const std::string& method, const std::string& url) {
  return port + " " + method + " " + url;
}

// The keys of the requests in nginx's log, whose lines end in
// "... request_length client_port connection connection_request".
std::set<std::string> loggedRequests(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('"');
    std::istringstream request(line.substr(open + 1, line.find('"', open + 1) - open - 1));
    std::string method;
    std::string url;
    request >> method >> url;
    std::istringstream tail(line.substr(line.rfind('"') + 1));
    std::string length;
    std::string port;
    tail >> length >> port;
    out.insert(keyOf(port, method, url));
  }
  return out;
}

// The keys of derive.py's .lost lines: "client_port tcp_seq method url".
std::set<std::string> lostRequests(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> out;
  std::string port;
  std::string seq;
  std::string method;
  std::string url;
  while (in >> port >> seq >> method >> url) out.insert(keyOf(port, method, url));
  return out;
}

// Reads the JSON string that starts at text[at] (a '"'); `at` ends past it.
std::string jsonString(const std::string& text, size_t& at) {
  std::string out;
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] != '\\') {
      out += text[at];
      continue;
    }
    const char c = text[++at];
    if (c == 'u') {
      const unsigned code = std::stoul(text.substr(at + 1, 4), nullptr, 16);
      at += 4;
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      const std::string from = "bfnrt";
      const size_t i = from.find(c);
      out += i == std::string::npos ? c : "\b\f\n\r\t"[i];
    }
  }
  ++at;
  return out;
}

using Fields = std::map<std::string, std::string>;  // "http.host" -> value, "port" -> ...

// Every HTTP request tshark finds in the capture with TCP and HTTP reassembly on, by key.
// Its JSON has one key a line, and several pipelined requests completed by one frame are
// one "http" layer each (a repeated key), so the lines are read in order: a frame's
// "tcp.srcport", then an "http" layer opens a request that takes the http.* values up to
// the next one (the first of each name, which is the request's own).
std::map<std::string, Fields> tsharkRequests(const std::string& pcap, int& status) {
  const std::string command =
      "tshark -r '" + pcap +
      "' -n -o tcp.desegment_tcp_streams:TRUE -o tcp.reassemble_out_of_order:TRUE"
      " -o http.desegment_headers:TRUE -o http.desegment_body:TRUE"
      " -Y http.request -T json -J 'tcp http' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  std::vector<Fields> layers;
  std::string port;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n = 0;
  while (out != nullptr && (n = getline(&line, &capacity, out)) > 0) {
    const std::string text(line, static_cast<size_t>(n));
    size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos || text[at] != '"') continue;
    const std::string name = jsonString(text, at);
    at = text.find_first_not_of(": ", at);
    if (at == std::string::npos) continue;
    if (name == "http" && text[at] == '{') {
      layers.push_back({{"port", port}});
    } else if (text[at] == '"') {
      const std::string value = jsonString(text, at);
      if (name == "tcp.srcport") port = value;
      if (name.starts_with("http.") && !layers.empty()) layers.back().emplace(name, value);
    }
  }
  free(line);
  status = out != nullptr ? pclose(out) : -1;
  std::map<std::string, Fields> found;
  for (Fields& f : layers) {
    if (!f.contains("http.request.method")) continue;  // a response
    found.emplace(keyOf(f["port"], f["http.request.method"], f["http.request.uri"]), f);
  }
  return found;
}

// What tshark shows of a request and the record's field for it.
const std::pair<const char*, std::string record::Request::*> kCompared[] = {
    {"http.request.method", &record::Request::Method},
    {"http.request.uri", &record::Request::Url},
    {"http.request.version", &record::Request::Protocol},
    {"http.host", &record::Request::Host},
    {"http.user_agent", &record::Request::UserAgent},
    {"http.referer", &record::Request::Referer},
    {"http.cookie", &record::Request::Cookie},
};

struct Capture {
  std::string pcap;
  std::string lost;  // the requests whose head lost bytes, when some did
};

class ReassemblyAgainstTshark : public testing::TestWithParam<Capture> {};

TEST_P(ReassemblyAgainstTshark, EveryRequestTsharkFindsIsOneEqualRecord) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
  }
  const Capture& c = GetParam();
  CaptureHarness h;
  h.config.Reassemble = true;
  h.config.Filter = "tcp port 8080";
  ASSERT_TRUE(pcapFileCapture(h.context(), kReassembly + c.pcap).isOk());
  const std::vector<record::Request> records = h.base.records();

  int status = 0;
  const std::map<std::string, Fields> tshark = tsharkRequests(kReassembly + c.pcap, status);
  ASSERT_EQ(status, 0) << "tshark failed on " << c.pcap;
  ASSERT_FALSE(tshark.empty()) << "tshark's output not understood";

  const std::set<std::string> logged = loggedRequests(kReassembly + "small.access.log");
  const std::set<std::string> lost =
      c.lost.empty() ? std::set<std::string>{} : lostRequests(kReassembly + c.lost);
  std::map<std::string, const record::Request*> by_key;
  size_t missed_by_tshark = 0;
  for (const record::Request& r : records) {
    const std::string key = keyOf(std::to_string(r.PortSrc), r.Method, r.Url);
    EXPECT_TRUE(by_key.emplace(key, &r).second) << "a second record of " << key;
    EXPECT_FALSE(lost.contains(key)) << "a record of a head that lost bytes: " << key;
    if (!tshark.contains(key)) {
      ++missed_by_tshark;
      EXPECT_TRUE(logged.contains(key)) << "neither tshark nor nginx saw " << key;
    }
  }
  for (const auto& [key, fields] : tshark) {
    const auto found = by_key.find(key);
    if (found == by_key.end()) {
      ADD_FAILURE() << "no record of " << key;
      continue;
    }
    for (const auto& [name, field] : kCompared) {
      const auto shown = fields.find(name);
      EXPECT_EQ(found->second->*field, shown == fields.end() ? "" : shown->second)
          << name << " of " << key;
    }
  }
  std::cout << c.pcap << ": " << records.size() << " records, " << tshark.size()
            << " requests found by tshark, " << missed_by_tshark << " records tshark missed\n";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReassemblyAgainstTshark,
                         testing::Values(Capture{"small.pcap", ""},
                                         Capture{"small-swapped.pcap", ""},
                                         Capture{"small-holes.pcap", "small-holes.lost"}),
                         [](const testing::TestParamInfo<Capture>& info) {
                           std::string name = info.param.pcap.substr(0, info.param.pcap.find('.'));
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace doz::capture
