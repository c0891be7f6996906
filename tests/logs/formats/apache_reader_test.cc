#include "logs/formats/apache_reader.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <random>

namespace doz::logs {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// 10/Oct/2000:13:55:36 -0700 is 2000-10-10 20:55:36 UTC.
constexpr int64_t kOct10 = 971211336 * kSecond;

struct Expect {
  std::string url, method, protocol, source, host, referer, agent, forwarded;
  int64_t created = 0;
};

void expectRecord(const record::Request& r, const Expect& e) {
  EXPECT_EQ(r.Url, e.url);
  EXPECT_EQ(r.Method, e.method);
  EXPECT_EQ(r.Protocol, e.protocol);
  EXPECT_EQ(r.Source, e.source);
  EXPECT_EQ(r.IpSrc, e.source);
  EXPECT_EQ(r.Origin, e.source);
  EXPECT_EQ(r.Host, e.host);
  EXPECT_EQ(r.Referer, e.referer);
  EXPECT_EQ(r.UserAgent, e.agent);
  EXPECT_EQ(r.XForwardedFor, e.forwarded);
  EXPECT_EQ(r.CreatedAt, e.created);
}

TEST(ApacheReader, AcceptedLinesMapToRecords) {
  struct Case {
    const char* name;
    std::string line;
    bool use_forwarded;
    LogReader reader;
    Expect expect;
  };
  const std::string common =
      R"(192.0.2.7 - user1 [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" 200 2326)";
  const Case cases[] = {
      {"common layout",
       common,
       false,
       LogReader::Apache,
       {"/a.gif", "GET", "HTTP/1.0", "192.0.2.7", "", "", "", "", kOct10}},
      {"leading virtual host loses its port",
       "vhost1:443 " + common,
       false,
       LogReader::Apache,
       {"/a.gif", "GET", "HTTP/1.0", "192.0.2.7", "vhost1", "", "", "", kOct10}},
      {"combined layout unescapes quotes",
       R"(10.1.1.1 - - [10/Oct/2000:13:55:36 -0700] "POST /f HTTP/1.1" 302 - "http://r/\"q\"" "Agent \\ \"x\"\t1" extra)",
       false,
       LogReader::Apache,
       {"/f", "POST", "HTTP/1.1", "10.1.1.1", "", "http://r/\"q\"", "Agent \\ \"x\"\t1", "",
        kOct10}},
      {"request words split at runs of blanks",
       R"(::1 - - [10/Oct/2000:13:55:36 -0700] "GET   /x    HTTP/1.1" 200 5 "-" "ua")",
       false,
       LogReader::Apache,
       {"/x", "GET", "HTTP/1.1", "::1", "", "-", "ua", "", kOct10}},
      {"long words keep control bytes that are no blanks and split at the others",
       "client-with-a-long-name - - [10/Oct/2000:13:55:36 -0700] \"GET\v/a-long-path\x01with\x1f"
       "low-bytes-and-\xffhigh-ones\tHTTP/1.1\" 200 5",
       false,
       LogReader::Apache,
       {"/a-long-path\x01with\x1flow-bytes-and-\xffhigh-ones", "GET", "HTTP/1.1",
        "client-with-a-long-name", "", "", "", "", kOct10}},
      {"unreadable month leaves the time unset",
       R"(1.2.3.4 - - [10/Foo/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 5)",
       false,
       LogReader::Apache,
       {"/", "GET", "HTTP/1.1", "1.2.3.4", "", "", "", "", -1}},
      {"ltsv with req",
       "host:192.0.2.8\ttime:[10/Oct/2000:13:55:36 -0700]\treq:GET /l?q=1 "
       "HTTP/1.1\tstatus:200\tsize:-\treferer:http://ref/\tua:curl/8",
       false,
       LogReader::Ltsv,
       {"/l?q=1", "GET", "HTTP/1.1", "192.0.2.8", "", "http://ref/", "curl/8", "", kOct10}},
      {"ltsv labels win over req",
       "host:h\ttime:10/Oct/2000:13:55:36 -0700\treq:broken\turi:/u\tmethod:PUT\tprotocol:HTTP/2.0",
       false,
       LogReader::Ltsv,
       {"/u", "PUT", "HTTP/2.0", "h", "", "", "", "", kOct10}},
      {"ltsv forwardedfor used when asked",
       "host:10.0.0.2\ttime:10/Oct/2000:13:55:36 -0700\treq:GET / "
       "HTTP/1.1\tforwardedfor:203.0.113.9, 10.0.0.1\tvhost:shop:8080",
       true,
       LogReader::Ltsv,
       {"/", "GET", "HTTP/1.1", "203.0.113.9", "shop", "", "", "203.0.113.9, 10.0.0.1", kOct10}},
      {"ltsv forwardedfor ignored otherwise",
       "host:10.0.0.2\ttime:10/Oct/2000:13:55:36 -0700\treq:GET / "
       "HTTP/1.1\tforwardedfor:203.0.113.9, 10.0.0.1",
       false,
       LogReader::Ltsv,
       {"/", "GET", "HTTP/1.1", "10.0.0.2", "", "", "", "203.0.113.9, 10.0.0.1", kOct10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto guessed = guessLogFormat(c.line);
    ASSERT_TRUE(guessed.isOk()) << guessed.message();
    EXPECT_EQ(guessed->reader, c.reader);
    const AccessLogEntry& e = guessed->entry;
    int64_t created = e.Time.value_or(-1);
    expectRecord(apacheEntryToRequest(e, c.use_forwarded, created), c.expect);
  }
}

TEST(ApacheReader, RejectedLinesCarryTheirMessages) {
  const std::string t = "[10/Oct/2000:13:55:36 -0700]";
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  auto bad_status = [&](const std::string& status) {
    std::string line = "1.2.3.4 - - " + t + " \"GET / HTTP/1.1\" " + status + " 5";
    return Case{"status", line,
                "failed to parse apachelog (invalid status: " + status + "): " + line};
  };
  const std::string two_words = "1.2.3.4 - - " + t + " \"GET /\" 200 5";
  const std::string four_words = "1.2.3.4 - - " + t + " \"GET / HTTP/1.1 x\" 200 5";
  const std::string no_size = "1.2.3.4 - - " + t + " \"GET / HTTP/1.1\" 200";
  const std::string five_tokens = "a b c d e " + t + " \"GET / HTTP/1.1\" 200 5";
  const std::string two_spaces = "a  b c " + t + " \"GET / HTTP/1.1\" 200 5";
  const std::string one_digit_day = "a b c [1/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1\" 200 5";
  const std::string ltsv_tab = "host:h\ttime:x\treq:GET / HTTP/1.1\t";
  const Case cases[] = {
      bad_status("99"),
      bad_status("600"),
      bad_status("abc"),
      {"two request words", two_words,
       "failed to parse apachelog (invalid request): " + two_words + ": invalid request: GET /"},
      {"four request words", four_words,
       "failed to parse apachelog (invalid request): " + four_words +
           ": invalid request: GET / HTTP/1.1 x"},
      {"no size", no_size, "failed to parse apachelog (invalid status or size): " + no_size},
      {"five tokens", five_tokens, "failed to parse apachelog (not matched): " + five_tokens},
      {"two spaces", two_spaces, "failed to parse apachelog (not matched): " + two_spaces},
      {"one-digit day", one_digit_day, "failed to parse apachelog (not matched): " + one_digit_day},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto guessed = guessLogFormat(c.line);
    ASSERT_FALSE(guessed.isOk());
    EXPECT_EQ(guessed.message(), c.error);
  }

  // An LTSV line the LTSV reader rejects (ltsv_reader_test.cc) is guessed to be Apache, and
  // fails with the Apache reader's message.
  auto guessed = guessLogFormat(ltsv_tab);
  ASSERT_FALSE(guessed.isOk());
  EXPECT_EQ(guessed.message(), "failed to parse apachelog (not matched): " + ltsv_tab);
}

TEST(ApacheReader, UnclosedQuoteRunsToTheEndOfTheLine) {
  auto e = readApacheLine(
      R"(1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 5 "ref" "agent cut)");
  ASSERT_TRUE(e.isOk()) << e.message();
  EXPECT_EQ(e->UserAgent, "agent cut");
  auto request_cut =
      readApacheLine(R"(1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1 200 5)");
  EXPECT_FALSE(request_cut.isOk());
}

TEST(ApacheReader, MismatchSaysWhereTheLineLeavesTheLayout) {
  constexpr char kTime[] = "[10/Oct/2000:13:55:36 -0700]";
  struct Case {
    const char* name;
    LogReader reader;
    std::string line;
    bool fits;
    size_t offset;
    std::string what;
  } cases[] = {
      {"combined line reads", LogReader::Apache,
       std::string("1.2.3.4 - - ") + kTime + R"( "GET / HTTP/1.1" 200 5 "-" "ua")", true, 0, ""},
      {"invalid request fits and is only rejected", LogReader::Apache,
       std::string("1.2.3.4 - - ") + kTime + R"( "" 400 226 "-" "-")", true, 0, ""},
      {"five tokens: the four-token form gets further", LogReader::Apache,
       std::string("1.2.3.4 5.6.7.8, 9.9.9.9 - - ") + kTime + R"( "GET / HTTP/1.1" 200 5)", false,
       27, R"(expected "[" (before the time), found "-")"},
      {"two blanks between tokens", LogReader::Apache,
       std::string("1.2.3.4  - - ") + kTime + R"( "GET / HTTP/1.1" 200 5)", false, 8,
       R"(expected the identity, found " ")"},
      {"one-digit day: the form that reached the time is explained", LogReader::Apache,
       R"(1.2.3.4 - - [1/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 5)", false, 14,
       R"(expected a digit in the time (as in 10/Oct/2000:13:55:36 -0700), found "/")"},
      {"no blank after the time", LogReader::Apache, std::string("1.2.3.4 - - ") + kTime, false, 40,
       "expected one blank after the time, found the end of the line"},
      {"line ends among the tokens", LogReader::Apache, "1.2.3.4 -", false, 9,
       "expected one blank after the identity, found the end of the line"},
      {"no quoted request", LogReader::Apache, std::string("1.2.3.4 - - ") + kTime + " - 400 0",
       false, 41, R"(expected "\"" (before the request), found "-")"},
      {"status missing", LogReader::Apache,
       std::string("1.2.3.4 - - ") + kTime + R"( "GET / HTTP/1.1" )", false, 58,
       "expected the status after the request, found the end of the line"},
      {"size missing", LogReader::Apache,
       std::string("1.2.3.4 - - ") + kTime + R"( "GET / HTTP/1.1" 200)", false, 61,
       "expected the size after the status, found the end of the line"},
      {"status out of range", LogReader::Apache,
       std::string("1.2.3.4 - - ") + kTime + R"( "GET / HTTP/1.1" 600 5)", false, 58,
       R"(expected a status from 100 to 599, found "600")"},
      {"LTSV line reads", LogReader::Ltsv, "host:1.2.3.4\treq:GET / HTTP/1.1\tstatus:200", true, 0,
       ""},
      {"LTSV invalid request fits and is only rejected", LogReader::Ltsv,
       "host:1.2.3.4\treq:\x16\x03", true, 0, ""},
      {"LTSV item without a colon", LogReader::Ltsv, "host:1.2.3.4\tjunk\treq:GET / HTTP/1.1",
       false, 13, R"(expected a label and ":" in the item "junk", found no ":")"},
      {"LTSV trailing tab", LogReader::Ltsv, "host:1.2.3.4\treq:GET / HTTP/1.1\t", false, 32,
       "expected a label:value item, found the end of the line"},
      {"LTSV empty item between tabs", LogReader::Ltsv, "host:1.2.3.4\t\treq:GET / HTTP/1.1", false,
       13, "expected a label:value item, found a tab"},
      {"LTSV first bad number by position", LogReader::Ltsv,
       "size:x\treq:GET / HTTP/1.1\tstatus:abc", false, 5,
       R"(expected an unsigned integer as the value of size, found "x")"},
      {"LTSV repeated label: the later value counts", LogReader::Ltsv,
       "status:abc\treq:GET / HTTP/1.1\tstatus:200", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<char[]> copy(new char[c.line.size()]);
    std::copy(c.line.begin(), c.line.end(), copy.get());
    const std::string_view line(copy.get(), c.line.size());
    AccessLogEntry entry;
    const bool reads = readLogLine(c.reader, line, entry).isOk();
    auto m = explainLogMismatch(c.reader, line);
    ASSERT_EQ(m.has_value(), !c.fits);
    if (reads) {
      EXPECT_FALSE(m.has_value()) << "a line that reads must fit";
    }
    if (!m) continue;
    EXPECT_EQ(m->offset, c.offset);
    EXPECT_EQ(m->what, c.what);
  }
}

// The hand-written matcher must accept exactly the lines the reference pattern accepts, with
// the same groups.
TEST(ApacheReader, MatcherAgreesWithTheReferencePattern) {
  // Bytes are characters here: a byte that is not UTF-8 is still a non-blank character.
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  RE2 pattern(std::string(kApachePattern), latin1);
  ASSERT_TRUE(pattern.ok());
  std::mt19937 rng(7);
  const std::string pieces[] = {"a",
                                "b",
                                " ",
                                "  ",
                                "\t",
                                "-",
                                "[",
                                "]",
                                "10/Oct/2000:13:55:36 -0700",
                                "[10/Oct/2000:13:55:36 +0100]",
                                "1/Oct/2000:13:55:36 -0700",
                                "\"",
                                "x y",
                                "\n",
                                "\v",
                                "\f",
                                "\xff",
                                "\x01",
                                "_",
                                "99/a_9/1234:00:00:00 +0000"};
  const std::string tokens[] = {"a",
                                "b-c",
                                "[x",
                                "\xff",
                                "\"q\"",
                                "",
                                "0123456789abcdefghij",
                                "a-long-token\x01with\x1f-low-bytes"};
  const std::string seps[] = {" ", " ", " ", "  ", "\t", "\n", "\f", "\r", "\v", ""};
  const std::string times[] = {"[10/Oct/2000:13:55:36 -0700]", "[10/Oct/2000:13:55:36 +0100]",
                               "[1/Oct/2000:13:55:36 -0700]",  "[10/Oct/2000:13:55:36 -070]",
                               "[10/O_t/2000:13:55:36 -0700]", "10/Oct/2000:13:55:36 -0700]",
                               "[10/Oct/2000:13:55:36 -0700",  "[10/Oct/2000 13:55:36 -0700]"};
  auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  for (int i = 0; i < 200000; ++i) {
    std::string line;
    if (i % 2 == 0) {
      int n = static_cast<int>(rng() % 12);
      for (int k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
    } else {
      // Shaped like a log line, with one or two things off now and then.
      int n = 2 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) line += pick(tokens) + pick(seps);
      line += pick(times) + pick(seps) + "\"GET / HTTP/1.1\" 200 5" + pick(seps) + "tail";
    }
    re2::StringPiece g[6];
    bool want = RE2::PartialMatch(line, pattern, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]);
    ApacheMatch m;
    bool got = matchApacheLine(line, m);
    ASSERT_EQ(got, want) << "line: " << line;
    if (!got) {
      // A line the matcher rejects never fits: its explanation points into the line.
      auto m = explainApacheMismatch(line);
      ASSERT_TRUE(m.has_value()) << line;
      ASSERT_LE(m->offset, line.size()) << line;
      continue;
    }
    ASSERT_EQ(m.has_vhost, g[0].data() != nullptr) << line;
    EXPECT_EQ(m.vhost, std::string_view(g[0].data() ? g[0].data() : "", g[0].size()));
    EXPECT_EQ(m.client, std::string_view(g[1].data(), g[1].size()));
    EXPECT_EQ(m.ident, std::string_view(g[2].data(), g[2].size()));
    EXPECT_EQ(m.user, std::string_view(g[3].data(), g[3].size()));
    EXPECT_EQ(m.time, std::string_view(g[4].data(), g[4].size()));
    EXPECT_EQ(m.rest, std::string_view(g[5].data(), g[5].size())) << line;
  }
}

}  // namespace
}  // namespace doz::logs
