// What an operator's terminal and the NATS protocol receive from hostile input: bytes of
// unreadable log lines in the log, and subjects from the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

RunResult sensor(std::vector<std::string> args) {
  args.insert(args.begin(), builtProgram("dozorovudid"));
  return runProcess(args, "", std::chrono::seconds(30));
}

// The offset of the first byte a terminal or a log viewer may act on (a control byte other
// than the line break, DEL, a byte that is not part of valid UTF-8), or npos.
size_t firstUnsafeByte(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) return i;
    if (b < 0x80) continue;
    const size_t n = b >= 0xc2 && b <= 0xdf   ? 2
                     : b >= 0xe0 && b <= 0xef ? 3
                     : b >= 0xf0 && b <= 0xf4 ? 4
                                              : 0;
    if (n == 0 || i + n > text.size()) return i;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return i;
    }
    i += n - 1;
  }
  return std::string::npos;
}

TEST(InputSafetyEndToEnd, UnreadableLinesReachTheLogWithoutBytesATerminalActsOn) {
  TempDir dir;
  const std::string path =
      dir.write("garbage.log", std::string("\x1b[2J\x1b[31mGET \r\0/ HTTP/1.1\n", 26) +
                                   "host:\x1b\ttime:\x7f\x01\xff\xfe\xc3\n" +
                                   "no line of caf\xc3\xa9 logs\n");
  const struct {
    const char* name;
    std::vector<std::string> source;
  } cases[] = {
      {"nginx replay", {"-nginx-replay", path, "-nginx-format", "$remote_addr [$time_local]"}},
      {"apache replay", {"-apache-replay", path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-nats-url", sharedNatsURL()};
    args.insert(args.end(), c.source.begin(), c.source.end());
    RunResult r = sensor(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const size_t at = firstUnsafeByte(r.err);
    EXPECT_EQ(at, std::string::npos) << "at byte " << at << " of:\n" << r.err;
    EXPECT_NE(r.err.find("\\x1b[2J\\x1b[31mGET \\x0d\\x00/ HTTP/1.1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("host:\\x1b\\x09time:\\x7f\\x01\\xff\\xfe\\xc3"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("no line of caf\xc3\xa9 logs"), std::string::npos)
        << "printable UTF-8 is logged as it is\n"
        << r.err;
  }
}

TEST(InputSafetyEndToEnd, SubjectsThatAreNotOnePublishSubjectAreRefusedByRunAndCheck) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_has;  // must appear in the log (empty: anything)
  } cases[] = {
      {"blank turns the rest into a reply subject",
       {"-nats-queue", "a b"},
       1,
       "NatsQueue (-nats-queue) \"a b\" "},
      {"wildcard token", {"-nats-queue", "a.*"}, 1, "NatsQueue (-nats-queue) \"a.*\" "},
      {"blank in the dead-letter subject",
       {"-dead-letter-subject", "dl x"},
       1,
       "DeadLetterSubject (-dead-letter-subject) \"dl x\" "},
      {"dotted subject runs", {"-nats-queue", "a.b", "-dead-letter-subject", "dl.x"}, 0, ""},
      {"empty queue is not refused at the start", {"-nats-queue="}, 0, ""},
  };
  for (const auto& c : cases) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (check ? ", -check" : ", run"));
      std::vector<std::string> args{"-nats-url", sharedNatsURL()};
      if (check) args.push_back("-check");
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = sensor(args);
      EXPECT_EQ(r.exit_code, c.status) << r.err;
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace doz::test
