// nginx's predefined format names stand for the formats nginx defines for them.
#include <gtest/gtest.h>

#include <string>

#include "logs/formats/format_check.h"
#include "logs/formats/nginx_format.h"

namespace doz::logs {
namespace {

TEST(NginxNamedFormat, CombinedIsNginxsCombinedLayout) {
  EXPECT_EQ(kNginxCombinedFormat,
            R"($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )"
            R"("$http_referer" "$http_user_agent")");
  auto named = buildNginxPattern("combined");
  auto spelt = buildNginxPattern(kNginxCombinedFormat);
  ASSERT_TRUE(named.isOk() && spelt.isOk());
  EXPECT_EQ(named->text(), spelt->text());

  const std::string line =
      R"(192.0.2.7 - - [10/Oct/2000:13:55:36 -0700] "GET /a?q=1 HTTP/1.1" 200 612 "-" "Agent/1.0")";
  NginxFields fields(*named);
  ASSERT_TRUE(parseNginxLine(*named, line, fields).isOk());
  EXPECT_EQ(fields.get("remote_addr"), "192.0.2.7");
  EXPECT_EQ(fields.get("http_user_agent"), "Agent/1.0");

  // The check a source runs at its start reads the name the same way.
  auto created = FormatChecker::create(LogLayout{LogLayout::Kind::Nginx, "combined"});
  ASSERT_TRUE(created.isOk());
  FormatChecker& checker = *created;
  checker.add(line, 1, 0);
  EXPECT_EQ(checker.report().matched, 1u);
  EXPECT_EQ(checker.report().rejected, 0u);
}

TEST(NginxNamedFormat, OnlyTheExactNameIsAName) {
  for (const char* text : {"Combined", " combined", "combined ", "main", "$combined"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(nginxFormatText(text), text);
  }
}

}  // namespace
}  // namespace doz::logs
