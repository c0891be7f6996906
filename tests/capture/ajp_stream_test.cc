#include "capture/ajp_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/ajp13/process_ajp13.h"
#include "record/request.h"

namespace doz::capture {
namespace {

// Collects the Forward Requests a stream hands over, read by the real AJP13 extractor.
class Heads final : public RequestHeads {
 public:
  HeadRead readHead(std::span<const uint8_t> bytes, uint32_t seq, int64_t, uint64_t) override {
    record::Request request;
    ajp13::ForwardBody body;
    HeadRead out;
    if (auto status = ajp13::processAJP13(request, bytes, body); !status) {
      why = status.message();
      return out;  // Failed
    }
    out.outcome = HeadRead::Outcome::Record;
    out.framing.length = body.length;
    out.framing.chunked = body.chunked;
    read.push_back(request.Method + " " + request.Url + " @" + std::to_string(seq));
    return out;
  }
  void onHeadFailed(std::span<const uint8_t>, uint64_t) override { failed.push_back(why); }
  void onHeadTooLarge() override { ++too_large; }

  std::vector<std::string> read;
  std::vector<std::string> failed;
  std::string why;
  int too_large = 0;
};

std::string u16(size_t n) {
  return {static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}
std::string str(std::string_view s) { return u16(s.size()) + std::string(s) + '\0'; }

// A Forward Request for GET (or `method`) `uri` with these headers; Content-Length and
// Cookie go coded, as web servers send them, the rest by name.
std::string forward(std::string_view uri,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    uint8_t method = 2) {
  std::string data = "\x02";
  data += static_cast<char>(method);
  data += str("HTTP/1.1") + str(uri) + str("203.0.113.7") + "\xFF\xFF" + str("shop.example");
  data += u16(80) + '\0' + u16(headers.size());
  for (const auto& [name, value] : headers) {
    if (name == "Content-Length") {
      data += std::string("\xA0\x08", 2) + str(value);
    } else if (name == "Cookie") {
      data += std::string("\xA0\x09", 2) + str(value);
    } else {
      data += str(name) + str(value);
    }
  }
  data += "\xFF";
  return "\x12\x34" + u16(data.size()) + data;
}
// A request body packet carrying `chunk`.
std::string body(const std::string& chunk) {
  return "\x12\x34" + u16(chunk.size() + 2) + u16(chunk.size()) + chunk;
}
const std::string kEmptyBody("\x12\x34\x00\x00", 4);
const std::string kPing("\x12\x34\x00\x01\x0A", 5);
// A container's reply: "AB", its length, then its data.
std::string reply(const std::string& data) { return "AB" + u16(data.size()) + data; }

struct Step {
  std::string bytes;
  uint64_t gap = 0;
};

struct AjpCase {
  const char* name;
  bool from_start;
  std::vector<Step> steps;
  std::vector<std::string> want;  // "METHOD URL @seq", in order
  size_t failed = 0;
  int too_large = 0;
  size_t max_head = 64 * 1024;
};

void run(AjpStream& stream, const std::vector<Step>& steps, Heads& heads) {
  uint32_t seq = 1000;
  for (const Step& step : steps) {
    if (step.gap != 0) {
      stream.gap(step.gap);
      seq += static_cast<uint32_t>(step.gap);
      continue;
    }
    stream.feed({reinterpret_cast<const uint8_t*>(step.bytes.data()), step.bytes.size()}, seq, 0, 1,
                true, heads);
    seq += static_cast<uint32_t>(step.bytes.size());
  }
}

std::string at(size_t offset) { return " @" + std::to_string(1000 + offset); }

TEST(AjpStream, PutsForwardRequestsTogetherAndSkipsEverythingElseByItsLength) {
  const std::string a = forward("/a");
  const std::string big = forward("/big", {{"Cookie", std::string(4000, 'c')}});
  const std::string post = forward("/post", {{"Content-Length", "10600"}});
  const std::string b = forward("/b");
  // Body packets: one of 10000 bytes, and one of 600 (0x0258), whose first data byte is the
  // type byte of a Forward Request.
  const std::string body10000 = body(std::string(10000, 'x'));
  const std::string body600 = body(std::string(600, 'y'));
  const std::string chunked = forward("/chunked", {{"Transfer-Encoding", "chunked"}});
  // A Forward Request whose protocol string runs past its packet.
  const std::string bad = "\x12\x34" + u16(9) + "\x02\x02" + u16(65) + "HTTP/";
  const std::string pb = post + body10000 + body600;
  const AjpCase cases[] = {
      {"one packet, two packets and a ping in one run",
       true,
       {{a}, {b + kPing + a}},
       {"GET /a" + at(0), "GET /b" + at(a.size()), "GET /a" + at(a.size() + b.size() + 5)}},
      {"a Forward Request over three runs, cut inside its header",
       true,
       {{big.substr(0, 2)}, {big.substr(2, 1500)}, {big.substr(1502) + b}},
       {"GET /big" + at(0), "GET /b" + at(big.size())}},
      {"a body announced by Content-Length is skipped, the 0x02 chunk included",
       true,
       {{post + body10000.substr(0, 1400)}, {body10000.substr(1400) + body600 + b}},
       {"GET /post" + at(0), "GET /b" + at(pb.size())}},
      {"a body the container never asked for ends at the next Forward Request",
       true,
       {{forward("/p", {{"Content-Length", "50000"}}) + body(std::string(8186, 'z')) + b}},
       {"GET /p" + at(0),
        "GET /b" + at(forward("/p", {{"Content-Length", "50000"}}).size() + 8192)}},
      {"a chunked body runs to its empty packet",
       true,
       {{chunked + body600 + body600 + kEmptyBody + b}},
       {"GET /chunked" + at(0), "GET /b" + at(chunked.size() + 2 * body600.size() + 4)}},
      {"the container's replies are skipped",
       true,
       {{reply("\x04" + std::string(20, 'h')) + reply(std::string(300, 'd'))}, {reply("\x05\x01")}},
       {}},
      {"a stream that begins with no packet is left alone",
       true,
       {{"GET / HTTP/1.1\r\n\r\n"}, {a}},
       {}},
      {"a gap inside a Forward Request: no record, picked up at the next packet",
       true,
       {{big.substr(0, 1400)}, {"", 1400}, {big.substr(2800)}, {b}},
       {"GET /b" + at(big.size())}},
      {"a gap inside a body only shortens it",
       true,
       {{post + body10000.substr(0, 1000)}, {"", 5000}, {body10000.substr(6000) + body600 + b}},
       {"GET /post" + at(0), "GET /b" + at(pb.size())}},
      {"joined in the middle: the first run that begins with a packet",
       false,
       {{big.substr(1000, 500)}, {body600}, {a}},
       {"GET /a" + at(500 + body600.size())}},
      {"a Forward Request past the bound is skipped by its length",
       true,
       {{big.substr(0, 3000)}, {big.substr(3000) + a}},
       {"GET /a" + at(big.size())},
       0,
       1,
       2048},
      {"one that does not decode is reported, and the next one read",
       true,
       {{bad + a}},
       {"GET /a" + at(bad.size())},
       1},
  };
  for (const AjpCase& c : cases) {
    SCOPED_TRACE(c.name);
    Heads heads;
    AjpStream stream(c.from_start, c.max_head);
    run(stream, c.steps, heads);
    EXPECT_EQ(heads.read, c.want);
    EXPECT_EQ(heads.failed.size(), c.failed);
    EXPECT_EQ(heads.too_large, c.too_large);
    EXPECT_EQ(stream.headBytes(), 0u) << "nothing kept between packets";

    // The same bytes one at a time give the same records (the stream's own places aside:
    // only the first byte of a run may begin a packet after a loss).
    bool has_gap = !c.from_start;
    for (const Step& step : c.steps) has_gap = has_gap || step.gap != 0;
    if (has_gap) continue;
    Heads bytewise;
    AjpStream one(c.from_start, c.max_head);
    std::vector<Step> bytes;
    for (const Step& step : c.steps) {
      for (const char ch : step.bytes) bytes.push_back({std::string(1, ch)});
    }
    run(one, bytes, bytewise);
    EXPECT_EQ(bytewise.read, c.want);
  }
}

TEST(AjpStream, ReportsWhereAnUnfinishedRequestAndABodyStand) {
  const std::string big = forward("/big", {{"Cookie", std::string(4000, 'c')}});
  const std::string post = forward("/post", {{"Content-Length", "100"}});
  Heads heads;
  AjpStream stream(true, 64 * 1024);
  run(stream, {{big.substr(0, 1400)}}, heads);
  EXPECT_TRUE(stream.inHead());
  EXPECT_GE(stream.headBytes(), 1400u);
  stream.dropHead();  // given up for room: the rest of it is skipped, then reading goes on
  EXPECT_FALSE(stream.inHead());
  EXPECT_EQ(stream.headBytes(), 0u);
  run(stream, {{big.substr(1400) + post + body(std::string(50, 'x'))}}, heads);
  EXPECT_EQ(heads.read, std::vector<std::string>{"GET /post" + at(big.size() - 1400)});
  EXPECT_FALSE(stream.inBody()) << "between body packets";
  run(stream, {{body(std::string(50, 'x')).substr(0, 10)}}, heads);
  EXPECT_TRUE(stream.inBody());
}

}  // namespace
}  // namespace doz::capture
