// A start that fails on a setting keeps its error line as it was and adds one line that says
// what to check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/nats_server.h"
#include "support/process.h"

namespace doz::test {
namespace {

// The log without its date and time prefixes.
std::string messages(const std::string& log) {
  return std::regex_replace(log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "$1");
}

TEST(OperatorHints, AFailedStartSaysWhatToCheckAfterItsError) {
  const std::string nobody = "127.0.0.1:" + std::to_string(freePort());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string lines;  // the end of the log, exactly
  } cases[] = {
      {"no NATS server",
       {"-nats-url", "nats://" + nobody},
       "dial tcp " + nobody + ": connect: connection refused\nno NATS server answers at " + nobody +
           ": check -nats-url, or start nats-server\n"},
      {"no such interface",
       {"-nats-url", sharedNatsURL(), "-live", "-interface", "nosuch0"},
       // As root libpcap says the device is missing (in its own doubled words).
       std::string(geteuid() == 0 ? "nosuch0: No such device exists (No such device exists)\n"
                                  : "") +
           "no interface \"nosuch0\" to capture on (-interface); the interfaces are: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), builtProgram("dozorovudid"));
    const RunResult r = runProcess(argv, "", std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string log = messages(r.err);
    const size_t at = log.find(c.lines);
    ASSERT_NE(at, std::string::npos) << log;
    if (c.lines.back() == '\n') {
      EXPECT_EQ(at + c.lines.size(), log.size()) << log;
    } else {
      EXPECT_NE(log.find("lo", at + c.lines.size()), std::string::npos) << "lists lo: " << log;
    }
  }
}

}  // namespace
}  // namespace doz::test
