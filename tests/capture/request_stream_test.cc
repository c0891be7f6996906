#include "capture/request_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "protocol/http/process_http.h"
#include "record/request.h"

namespace doz::capture {
namespace {

// Collects the heads a stream hands over, read by the real head parser.
class Heads final : public RequestHeads {
 public:
  HeadRead readHead(std::span<const uint8_t> bytes, uint32_t seq, int64_t, uint64_t) override {
    record::Request request;
    HeadRead out;
    why.clear();
    if (auto failed = http::processHTTP(request, bytes, why, out.framing)) {
      out.outcome = *failed == util::ErrorKind::Incomplete ? HeadRead::Outcome::Incomplete
                                                           : HeadRead::Outcome::Failed;
      return out;
    }
    out.outcome = HeadRead::Outcome::Record;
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

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One step of a stream: bytes (a run starting a segment), or a gap of that many bytes.
struct Step {
  std::string bytes;
  uint64_t gap = 0;
};

struct StreamCase {
  const char* name;
  bool from_start;
  std::vector<Step> steps;
  std::vector<std::string> want;  // "METHOD URL @seq", in order
  size_t failed = 0;
  int too_large = 0;
};

TEST(RequestStream, FindsEachHeadOnceAndSkipsBodiesByTheirFraming) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";  // 28 bytes
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n";
  const std::string chunked =
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nGET /\r\n1a\r\nGET /x HTTP/1.1\r\n\r\nxxxxxxx\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string body20 = "GET /no HTTP/1.1\r\n\r\n";  // 20 bytes
  const StreamCase cases[] = {
      {"pipelined in one run",
       true,
       {{get + get + get}},
       {"GET /a @1000", "GET /a @1028", "GET /a @1056"}},
      {"a head over three runs, cut inside its end",
       true,
       {{"GET /a HTTP/1.1\r\nHo"}, {"st: h\r\n\r"}, {"\nGET /b HTTP/1.0\n\n"}},
       {"GET /a @1000", "GET /b @1028"}},
      {"a Content-Length body that looks like a request",
       true,
       {{post + body20 + get}},
       {"POST /p @1000", "GET /a @" + std::to_string(1000 + post.size() + 20)}},
      {"a chunked body with extensions and a trailer",
       true,
       {{chunked}, {get}},
       {"POST /c @1000", "GET /a @" + std::to_string(1000 + chunked.size())}},
      {"empty lines between requests",
       true,
       {{get + "\r\n\r\n" + get}},
       {"GET /a @1000", "GET /a @1032"}},
      {"a response stream is left alone",
       true,
       {{"HTTP/1.1 200 OK\r\n\r\n"}, {"GET /a HTTP/1.1\r\n\r\n"}},
       {}},
      {"TLS is left alone", true, {{std::string("\x16\x03\x01\x02\x00", 5)}, {get}}, {}},
      {"joined mid-stream: picked up at a run with a request line",
       false,
       {{"rest of a body\r\n"}, {"PUT /y HTTP/1.1\r\n"}, {"\r\n"}},
       {"PUT /y @1016"}},
      {"after a head with a hole, the request behind its lost body",
       true,
       {{"POST /p HTTP/1.1\r\nCont"}, {"", 10}, {"ength: 3\r\n\r\nxYZGET /b HTTP/1.1\r\n\r\n"}},
       {"GET /b @1047"}},
      {"... and the same when that request line is cut off by its run's end",
       true,
       {{"POST /p HTTP/1.1\r\nCont"},
        {"", 10},
        {"ength: 3\r\n\r\nxYZGET /lo"},
        {"ng HTTP/1.1\r\n\r\n"}},
       {"GET /long @1047"}},
      {"CONNECT: the tunnel is left alone",
       true,
       {{"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"}, {std::string("\x16\x03\x01", 3)}, {get}},
       {"CONNECT //h:443 @1000"}},
      {"a refused upgrade stays HTTP",
       true,
       {{"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"}, {get}},
       {"GET /ws @1000", "GET /a @1040"}},
      {"a gap inside a body keeps the place",
       true,
       {{post + "0123456789"}, {"", 10}, {get}},
       {"POST /p @1000", "GET /a @" + std::to_string(1000 + post.size() + 20)}},
      {"a gap inside a head drops it; the next request line is picked up",
       true,
       {{"GET /lost HTTP/1.1\r\nHo"}, {"", 5}, {"\r\n\r\n"}, {"GET /b HTTP/1.1\r\n\r\n"}},
       {"GET /b @1031"}},
      {"a head that fails to parse is counted; the next is read",
       true,
       {{"GET /a HTTP/x\r\n\r\n" + get}},
       {"GET /a @1017"},
       1},
      {"a head longer than the bound",
       true,
       {{"GET /a HTTP/1.1\r\nX: " + std::string(600, 'a')},
        {std::string(600, 'b')},
        {"\r\n\r\n"},
        {get}},
       {"GET /a @2224"},
       0,
       1},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Heads heads;
    RequestStream stream(c.from_start, 1024);
    uint32_t seq = 1000;
    for (const Step& step : c.steps) {
      if (step.gap != 0) {
        stream.gap(step.gap);
        seq += static_cast<uint32_t>(step.gap);
        continue;
      }
      stream.feed(bytesOf(step.bytes), seq, 0, 0, true, heads);
      seq += static_cast<uint32_t>(step.bytes.size());
    }
    EXPECT_EQ(heads.read, c.want);
    EXPECT_EQ(heads.failed.size(), c.failed);
    EXPECT_EQ(heads.too_large, c.too_large);
  }
}

TEST(RequestStream, ByteByByteReadsTheSameAsWhole) {
  const std::string stream_text =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /a HTTP/1.1\nCookie: " +
      std::string(300, 'c') +
      "\n\n"
      "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\n";
  Heads whole;
  RequestStream a(true, 65536);
  a.feed(bytesOf(stream_text), 7, 0, 0, true, whole);
  Heads bytewise;
  RequestStream b(true, 65536);
  for (size_t i = 0; i < stream_text.size(); ++i) {
    b.feed(bytesOf(std::string_view(stream_text).substr(i, 1)), static_cast<uint32_t>(7 + i), 0, 0,
           true, bytewise);
  }
  ASSERT_EQ(whole.read.size(), 4u);
  EXPECT_EQ(bytewise.read, whole.read);
}

TEST(RequestStream, RequestLineAtARunStart) {
  const struct {
    std::string_view bytes;
    bool want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", true},   {"M-SEARCH * HTTP/1.1\r\n", true},
      {"GET / HTTP/", false},         {"GET  / HTTP/1.1\r\n", false},
      {"get / HTTP/1.1\r\n", false},  {"GET /\r\n HTTP/1.1", false},
      {"HTTP/1.1 200 OK\r\n", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(beginsWithRequestLine(bytesOf(c.bytes)), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace doz::capture
