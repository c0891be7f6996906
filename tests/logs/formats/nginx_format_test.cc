#include "logs/formats/nginx_format.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace doz::logs {
namespace {

const std::string kCombined(kNginxCombinedFormat);
constexpr char kCombinedLine[] =
    R"(192.0.2.7 - - [10/Oct/2000:13:55:36 -0700] "GET /index.html?q=1 HTTP/1.1" 200 612 )"
    R"("-" "ExampleAgent/1.0")";

TEST(NginxPattern, BuildsThePatternTextOfTheFormat) {
  struct Case {
    const char* name;
    std::string format;
    std::string pattern;
  } cases[] = {
      {"combined layout", kCombined,
       R"re(^(?P<remote_addr>[^ ]*) - (?P<remote_user>[^ ]*) \[(?P<time_local>[^]]*)\] )re"
       R"re("(?P<request>[^"]*)" (?P<status>[^ ]*) (?P<body_bytes_sent>[^ ]*) )re"
       R"re("(?P<http_referer>[^"]*)" "(?P<http_user_agent>[^"]*)")re"},
      {"empty format matches everything", "", "^"},
      {"every special character escaped", R"(\.+*?()|[]{}^$)", R"(^\\\.\+\*\?\(\)\|\[\]\{\}\^\$)"},
      {"digit after the name is the delimiter", "$status2", "^(?P<status>[^2]*)2"},
      {"variable right behind a variable is literal", "$a$b", R"(^(?P<a>[^$]*)\$b)"},
      {"dollar without a name stays literal", "$1 $A $", R"(^\$1 \$A \$)"},
      {"trailing variable needs no delimiter", "x $a", "^x (?P<a>[^ ]*)"},
      {"spaces trimmed at both ends", "  $a  ", "^(?P<a>[^ ]*)"},
      {"escaped delimiter", "$a|b", R"(^(?P<a>[^|]*)\|b)"},
      {"bracket delimiter stays raw in the class", "[$a]", R"(^\[(?P<a>[^]]*)\])"},
      {"repeated variable is two groups", "$a:$a", "^(?P<a>[^:]*):(?P<a>[^ ]*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = buildNginxPattern(c.format);
    ASSERT_TRUE(p.isOk()) << p.message();
    EXPECT_EQ(p->text(), c.pattern);
    EXPECT_TRUE(p->scannable());
  }
}

TEST(NginxPattern, BackslashDelimiterIsAClearError) {
  auto p = buildNginxPattern(R"($remote_addr\$x)");
  ASSERT_FALSE(p.isOk());
  EXPECT_EQ(p.kind(), util::ErrorKind::Invalid);
  EXPECT_NE(p.message().find("$remote_addr"), std::string::npos) << p.message();
  EXPECT_NE(p.message().find("does not compile"), std::string::npos) << p.message();
}

// Every line is parsed twice, by the scanner and by the regular expression; both must agree.
struct Parsed {
  bool ok = false;
  std::string error;
  std::vector<std::pair<std::string, std::string>> fields;
};

Parsed parse(const NginxPattern& p, const std::string& line, NginxMatcher matcher) {
  // An exact-size heap copy, so that AddressSanitizer sees any over-read.
  std::unique_ptr<char[]> copy(new char[line.size()]);
  std::copy(line.begin(), line.end(), copy.get());
  NginxFields fields(p);
  util::Status s = parseNginxLine(p, std::string_view(copy.get(), line.size()), fields, matcher);
  Parsed out;
  out.ok = s.isOk();
  if (!s) {
    out.error = s.message();
    return out;
  }
  for (const std::string& name : p.names()) out.fields.emplace_back(name, *fields.get(name));
  return out;
}

TEST(NginxLine, SplitsLinesIntoFields) {
  using F = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string format;
    std::string line;
    bool match;
    F fields;
  } cases[] = {
      {"combined", kCombined, kCombinedLine, true,
       F{{"remote_addr", "192.0.2.7"},
         {"remote_user", "-"},
         {"time_local", "10/Oct/2000:13:55:36 -0700"},
         {"request", "GET /index.html?q=1 HTTP/1.1"},
         {"status", "200"},
         {"body_bytes_sent", "612"},
         {"http_referer", "-"},
         {"http_user_agent", "ExampleAgent/1.0"}}},
      {"extra text after the last element is ignored", "$a \"$b\"", "x \"y\" trailing", true,
       F{{"a", "x"}, {"b", "y"}}},
      {"one element fewer does not match", "$a $b $c", "x y", false, {}},
      {"empty format matches any line", "", "anything at all", true, {}},
      {"trailing variable stops at the first space", "$a $b", "x y z", true,
       F{{"a", "x"}, {"b", "y"}}},
      {"trailing variable runs to the end of the line", "$a $b", "x yz", true,
       F{{"a", "x"}, {"b", "yz"}}},
      {"quote inside a quoted field ends the capture", "\"$a\" $b", "\"x\"y\" z", false, {}},
      {"empty captures", "$a [$b]", " []", true, F{{"a", ""}, {"b", ""}}},
      {"later occurrence of a name wins", "$a:$a", "1:2", true, F{{"a", "2"}}},
      {"leading literal must match", "x=$a", "y=1", false, {}},
      {"line shorter than a literal", "abc $a", "ab", false, {}},
      {"bytes that are not UTF-8 are ordinary", "\"$a\"", "\"\xff\xfe\x80\"", true,
       F{{"a", "\xff\xfe\x80"}}},
      {"carriage return stays in a trailing capture", "$a $b", "x y\r", true,
       F{{"a", "x"}, {"b", "y\r"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = buildNginxPattern(c.format);
    ASSERT_TRUE(p.isOk()) << p.message();
    const Parsed scanned = parse(*p, c.line, NginxMatcher::Auto);
    const Parsed regex = parse(*p, c.line, NginxMatcher::Regex);
    EXPECT_EQ(scanned.ok, c.match) << scanned.error;
    EXPECT_EQ(scanned.fields, c.fields);
    EXPECT_EQ(regex.ok, scanned.ok);
    EXPECT_EQ(regex.fields, scanned.fields);
  }
}

TEST(NginxLine, MismatchNamesTheLineAndThePattern) {
  auto p = buildNginxPattern("$a $b $c");
  ASSERT_TRUE(p.isOk());
  NginxFields fields(*p);
  util::Status s = parseNginxLine(*p, "x y", fields);
  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(s.message(),
            "access log line 'x y' does not match given format "
            "'^(?P<a>[^ ]*) (?P<b>[^ ]*) (?P<c>[^ ]*)'");
}

TEST(NginxMismatch, SaysWhereTheLineLeavesThePattern) {
  struct Case {
    const char* name;
    std::string format;
    std::string line;
    bool match;
    size_t offset;
    std::string what;
  } cases[] = {
      {"combined line matches", kCombined, kCombinedLine, true, 0, ""},
      {"empty format matches anything", "", "x", true, 0, ""},
      {"trailing variable needs no delimiter", "$a $b", "x", false, 1,
       R"(expected " " (ending $a, which starts at byte 1), found the end of the line)"},
      {"literal differs at its second byte", kCombined,
       R"(192.0.2.7 - - 10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 1 "-" "-")", false, 14,
       R"(expected "[" (before $time_local), found "1")"},
      {"found shows as many bytes as are expected", "$a - $b", "x -- y", false, 3,
       R"(expected " " (before $b), found "-")"},
      {"delimiter never comes", kCombined, R"(192.0.2.7 - - [10/Oct/2000:13:55:36 -0700)", false,
       41,
       R"(expected "]" (ending $time_local, which starts at byte 16), found the end of the line)"},
      {"literal at the end names the variable before it", "\"$a\" end", "\"x\" en", false, 6,
       R"(expected "d" (after $a), found the end of the line)"},
      {"leading literal without variables", "abc", "abx", false, 2, R"(expected "c", found "x")"},
      {"bytes outside printable ASCII are escaped", "[$a]", "\x01\xff", false, 0,
       R"(expected "[" (before $a), found "\x01")"},
      {"long literal is shortened", "$a " + std::string(30, '='), "x y", false, 2,
       R"(expected "========================"... (after $a), found "y")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = buildNginxPattern(c.format);
    ASSERT_TRUE(p.isOk()) << p.message();
    // An exact-size copy, so that an over-read is caught under AddressSanitizer.
    std::unique_ptr<char[]> copy(new char[c.line.size()]);
    std::copy(c.line.begin(), c.line.end(), copy.get());
    const std::string_view line(copy.get(), c.line.size());
    NginxFields fields(*p);
    EXPECT_EQ(parseNginxLine(*p, line, fields).isOk(), c.match);
    auto m = explainNginxMismatch(*p, line);
    ASSERT_EQ(m.has_value(), !c.match);
    if (!m) continue;
    EXPECT_EQ(m->offset, c.offset);
    EXPECT_EQ(m->what, c.what);
  }
}

TEST(NginxRequestLine, SplitsAsTheRequestLineExpression) {
  struct Case {
    const char* name;
    std::string text;
    bool match;
    const char *method, *target, *protocol;
  } cases[] = {
      {"plain", "GET /index.html?q=1 HTTP/1.1", true, "GET", "/index.html?q=1", "HTTP/1.1"},
      {"target with a space", "GET /a b HTTP/1.0", true, "GET", "/a b", "HTTP/1.0"},
      {"runs of whitespace", "POST \t /x  \t HTTP/1.1", true, "POST", "/x", "HTTP/1.1"},
      {"asterisk form", "PRI * HTTP/2.0", true, "PRI", "*", "HTTP/2.0"},
      {"only whitespace as the target", "GET \t HTTP/1.1", true, "GET", "\t", "HTTP/1.1"},
      {"many-digit versions", "GET / HTTP/10.20", true, "GET", "/", "HTTP/10.20"},
      {"unreadable request", "-", false, "", "", ""},
      {"lower-case method", "get / HTTP/1.1", false, "", "", ""},
      {"protocol without minor version", "GET / HTTP/2", false, "", "", ""},
      {"no target", "GET HTTP/1.1", false, "", "", ""},
      {"two blanks and no target", "GET  HTTP/1.1", false, "", "", ""},
      {"text after the protocol", "GET / HTTP/1.1 ", false, "", "", ""},
      {"newline in the target", "GET /a\nb HTTP/1.1", false, "", "", ""},
      {"no whitespace after the method", "GET/ HTTP/1.1", false, "", "", ""},
      {"empty", "", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = matchRequestLine(c.text);
    ASSERT_EQ(parts.has_value(), c.match);
    if (!parts) continue;
    EXPECT_EQ(parts->method, c.method);
    EXPECT_EQ(parts->target, c.target);
    EXPECT_EQ(parts->protocol, c.protocol);
  }
}

}  // namespace
}  // namespace doz::logs
