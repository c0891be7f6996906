#include "logs/dropped_line.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace doz::logs {
namespace {

TEST(DropLine, BytesOfTheLineThatATerminalWouldActOnAreLoggedAsHex) {
  const struct {
    const char* name;
    std::string reason;
    std::string logged;  // the log line without its time prefix
  } cases[] = {
      {"printable reason logged as it is",
       "access log line 'x \"y\" \\z' does not match given format '^(?P<a>[^ ]*)'\n",
       "access log line 'x \"y\" \\z' does not match given format '^(?P<a>[^ ]*)'\n"},
      {"printable UTF-8 logged as it is", "failed to parse apachelog (not matched): caf\xc3\xa9",
       "failed to parse apachelog (not matched): caf\xc3\xa9\n"},
      {"escape sequence would recolour or clear the terminal",
       "failed to parse apachelog (not matched): \x1b[2J\x1b[31mred",
       "failed to parse apachelog (not matched): \\x1b[2J\\x1b[31mred\n"},
      {"CR would let the rest overwrite the line", "line 'a\rforged' does not match\n",
       "line 'a\\x0dforged' does not match\n"},
      {"NUL, tab and DEL", std::string("a\0b\tc\x7f", 6), "a\\x00b\\x09c\\x7f\n"},
      {"line break inside would forge a second log line", "a\n2026/01/01 00:00:00 forged\n",
       "a\\x0a2026/01/01 00:00:00 forged\n"},
      {"invalid UTF-8 byte", "a\xff\xc3(b", "a\\xff\\xc3(b\n"},
      {"8-bit CSI encoded as UTF-8",
       "a\xc2\x9b"
       "31m",
       "a\\xc2\\x9b31m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    pipeline::Metrics metrics;
    std::mutex mutex;
    std::vector<std::string> reasons;  // guarded by mutex
    {
      util::DeadLetterQueue letters("dead", [&](std::string_view, std::string_view json) {
        std::lock_guard lock(mutex);
        reasons.emplace_back(json);
        return util::Status::ok();
      });
      dropLine(metrics, &letters, "/var/log/x.log", 7, c.reason, "raw line");
    }
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.logged});
    EXPECT_EQ(metrics.log_lines_unparsed.get(), 1u);
    std::string kept = c.reason;
    if (kept.back() == '\n') kept.pop_back();
    std::lock_guard lock(mutex);
    EXPECT_EQ(reasons, std::vector<std::string>{util::DeadLetterQueue::toJSON("/var/log/x.log", 7,
                                                                              kept, "raw line")})
        << "the dead letter keeps the reason's bytes";
  }
}

}  // namespace
}  // namespace doz::logs
