#include "logs/formats/format_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "logs/formats/nginx_format.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace doz::logs {
namespace {

const std::string kCombined(kNginxCombinedFormat);

std::string fixture(const std::string& name) {
  return test::readWholeFile(std::string(DOZ_FIXTURES_DIR) + "/logs/" + name);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The lines of a fixture that hold a request (the logged TLS handshakes left out), repeated
// until there are `count`.
std::string goodLines(const std::string& name, size_t count) {
  std::vector<std::string> good;
  for (const std::string& l : linesOf(fixture(name))) {
    if (l.find("\\x16") == std::string::npos) good.push_back(l);
  }
  std::string out;
  for (size_t i = 0; i < count; ++i) out += good[i % good.size()] + "\n";
  return out;
}

LogLayout nginx(const std::string& format = kCombined) {
  return LogLayout{LogLayout::Kind::Nginx, format};
}
LogLayout apache() { return LogLayout{LogLayout::Kind::Apache, {}}; }

// 200 good lines with lines 50, 120 and 121 garbled in three ways.
std::string goodWithThreeBad() {
  std::vector<std::string> lines = linesOf(goodLines("nginx-combined.log", 200));
  lines[49] = "garbage without any structure";
  lines[119] = lines[119].substr(0, 40);  // cut inside $time_local
  lines[120] = "192.0.2.1 - - 15/Dec/2026:22:40:41 +0000 \"GET / HTTP/1.1\" 200 3 \"-\" \"-\"";
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

struct CheckCase {
  const char* name;
  std::string content;
  LogLayout layout;
  FormatCheckOptions options;
  std::vector<std::string> rendered;
};

TEST(FormatCheck, ReportsTheCountAndTheFirstLineThatDoesNotMatch) {
  const std::string nginx_log = fixture("nginx-combined.log");
  const std::string combined_first = linesOf(nginx_log)[0];
  FormatCheckOptions tail;
  tail.tail = true;
  FormatCheckOptions short_lines;
  short_lines.max_line_bytes = 100;
  const CheckCase cases[] = {
      {"good lines: only the first 1000 are read",
       goodLines("nginx-combined.log", 1500),
       nginx(),
       {},
       {"format check: 1000 of 1000 lines match"}},
      {"empty log", "", nginx(), {}, {"format check: 0 of 0 lines match"}},
      {"logged TLS handshakes match but are rejected",
       nginx_log,
       nginx(),
       {},
       {"format check: 60 of 60 lines match (6 rejected as invalid requests)"}},
      {"wrong format: a field the log does not have",
       nginx_log,
       nginx(std::string(kCombined) + R"( "$http_x_forwarded_for")"),
       {},
       {"format check: 0 of 60 lines match",
        "line 1: at byte " + std::to_string(combined_first.size() + 1) +
            R"(, expected " \"" (before $http_x_forwarded_for), found the end of the line)"}},
      {"wrong format: a field the format does not have",
       nginx_log,
       nginx(R"($remote_addr [$time_local] "$request")"),
       {},
       {"format check: 0 of 60 lines match",
        R"(line 1: at byte 11, expected "[" (before $time_local), found "-")"}},
      {"a few bad lines in the middle",
       goodWithThreeBad(),
       nginx(),
       {},
       {"format check: 197 of 200 lines match",
        R"(line 50: at byte 9, expected "- " (before $remote_user), found "wi")"}},
      {"unterminated last line counts",
       "x\ny",
       nginx("$remote_addr"),
       {},
       {"format check: 2 of 2 lines match (2 rejected as invalid requests)"}},
      {"line over the bound does not match",
       "a\n" + std::string(150, 'b') + "\n",
       nginx("$remote_addr"),
       short_lines,
       {"format check: 1 of 2 lines match (1 rejected as invalid requests)",
        "line 2: at byte 101, the line is 150 bytes long, longer than the 100 bytes a line "
        "may have"}},
      {"Apache combined from a real Apache",
       fixture("apache-combined.log"),
       apache(),
       {},
       {"format check: 60 of 60 lines match (6 rejected as invalid requests)",
        "log format guess: Apache"}},
      {"LTSV from a real Apache",
       fixture("apache-ltsv.log"),
       apache(),
       {},
       {"format check: 60 of 60 lines match (6 rejected as invalid requests)",
        "log format guess: LTSV"}},
      {"Apache layout with an extra field before the time",
       "127.0.0.1 203.0.113.9, 10.0.0.1 - - [15/Dec/2026:22:40:41 +0000] \"GET / HTTP/1.1\" 200 "
       "3\n",
       apache(),
       {},
       {"format check: 0 of 1 lines match",
        "log format guess: none (no line reads as Apache or LTSV)",
        R"(line 1: at byte 35, expected "[" (before the time), found "-")"}},
      {"Apache reader stays chosen: an LTSV line later does not match",
       goodLines("apache-combined.log", 3) + linesOf(fixture("apache-ltsv.log"))[0] + "\n",
       apache(),
       {},
       {"format check: 3 of 4 lines match", "log format guess: Apache",
        R"(line 4: at byte 58, expected "[" (before the time), found "/")"}},
      {"LTSV number field that is no number",
       "host:192.0.2.1\ttime:[15/Dec/2026:22:40:41 +0000]\treq:GET / HTTP/1.1\tstatus:2OO\n",
       apache(),
       {},
       {"format check: 0 of 1 lines match",
        "log format guess: none (no line reads as Apache or LTSV)",
        R"(line 1: at byte 76, expected an integer as the value of status, found "2OO")"}},
      {"tail: the last 1000 complete lines, the unfinished one left out",
       std::string(600, '\n') + goodLines("nginx-combined.log", 1000) + "partial",
       nginx(),
       tail,
       {"format check: 1000 of 1000 lines match"}},
      {"tail: only an unfinished line",
       "127.0.0.1 - -",
       nginx(),
       tail,
       {"format check: 0 of 0 lines match"}},
      {"tail: a bad line named among the last ones and by its offset",
       "bad first line\n" + goodLines("nginx-combined.log", 1000) + "bad\n",
       nginx(),
       tail,
       {"format check: 999 of 1000 lines match",
        "line 1000 of the last 1000 (starting at offset " +
            std::to_string(15 + goodLines("nginx-combined.log", 1000).size()) +
            R"( of the file): at byte 4, expected " " (ending $remote_addr, which starts at byte 1), )"
            "found the end of the line"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto report = checkFormat(dir.write("access.log", c.content), c.layout, c.options);
    ASSERT_TRUE(report.isOk()) << report.message();
    EXPECT_EQ(renderFormatCheck(*report), c.rendered);
    EXPECT_EQ(report->allMatch(), !report->first_mismatch.has_value());
  }
}

TEST(FormatCheck, TailOfALongLogReadsOnlyItsEnd) {
  test::TempDir dir;
  // Many bad lines first, then 1000 good ones: only the good ones are checked, and each is
  // read from where it starts.
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "bad line " + std::to_string(i) + "\n";
  content += goodLines("nginx-combined.log", 1000);
  FormatCheckOptions tail;
  tail.tail = true;
  auto report = checkFormat(dir.write("access.log", content), nginx(), tail);
  ASSERT_TRUE(report.isOk()) << report.message();
  EXPECT_EQ(report->lines, 1000u);
  EXPECT_EQ(report->matched, 1000u);
}

TEST(FormatCheck, SetUpFailuresAreErrors) {
  test::TempDir dir;
  auto missing = checkFormat(dir.file("missing.log"), nginx());
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.message(), dir.file("missing.log") + ": No such file or directory");
  auto bad_format = checkFormat(dir.write("a.log", ""), nginx("$remote_addr\\"));
  ASSERT_FALSE(bad_format.isOk());
  EXPECT_NE(bad_format.message().find("does not compile"), std::string::npos);
}

TEST(FormatCheck, AtStartLogsOneLineOnlyWhenSomeLinesDoNotMatch) {
  test::TempDir dir;
  FormatCheckOptions head;
  {
    test::LogCapture log;
    checkFormatAtStart(dir.write("good.log", goodLines("nginx-combined.log", 10)), nginx(), head);
    checkFormatAtStart(dir.write("tls.log", fixture("nginx-combined.log")), nginx(), head);
    checkFormatAtStart(dir.file("missing.log"), nginx(), head);
    EXPECT_TRUE(log.messages().empty()) << log.all();
  }
  test::LogCapture log;
  checkFormatAtStart(dir.write("bad.log", goodWithThreeBad()), nginx(), head);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "format check: 197 of 200 lines match; line 50: at byte 9, expected \"- \" "
                "(before $remote_user), found \"wi\"\n"});
}

TEST(FormatCheck, AtStartLeavesAFifoUnread) {
  test::TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  test::LogCapture log;
  // Opening the FIFO to read it would wait for a writer: returning at all shows it was not.
  FormatCheckOptions head;
  checkFormatAtStart(fifo, nginx(), head);
  head.tail = true;
  checkFormatAtStart(fifo, nginx(), head);
  EXPECT_TRUE(log.messages().empty()) << log.all();
}

}  // namespace
}  // namespace doz::logs
