#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/rfc3339.h"

namespace doz::util {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(JsonString, EscapesEachClassOfByteAsTheTextFormRequires) {
  const std::string fffd = "\xEF\xBF\xBD";
  const EscapeCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii copied", "GET /a?b=c", R"("GET /a?b=c")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"newline return tab", "\n\r\t", R"("\n\r\t")"},
      {"other control chars lower-case hex", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"valid two three four byte utf8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"valid U+FFFD kept", fffd, "\"" + fffd + "\""},
      {"stray continuation byte", "a\x80z", "\"a" + fffd + "z\""},
      {"lone lead byte at end", "a\xC3", "\"a" + fffd + "\""},
      {"cut-off three byte sequence is two bad bytes", "\xE2\x82", "\"" + fffd + fffd + "\""},
      {"overlong two byte form", "\xC0\xAF", "\"" + fffd + fffd + "\""},
      {"overlong three byte form", "\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\""},
      {"overlong four byte form", "\xF0\x80\x80\xAF", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"byte FF", "\xFF", "\"" + fffd + "\""},
      {"bad byte then valid sequence", "\xFF\xC3\xA9", "\"" + fffd + "\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonQuoted(c.in), c.want);
  }
}

// Runs of plain bytes are skipped several at a time: a byte that needs escaping or
// replacing must be caught at every offset within such a block and after it.
TEST(JsonString, SpecialByteIsCaughtAtEveryOffsetOfLongPlainRuns) {
  const std::string fffd = "\xEF\xBF\xBD";
  const EscapeCase specials[] = {
      {"quote", "\"", R"(\")"},
      {"backslash", "\\", R"(\\)"},
      {"newline", "\n", R"(\n)"},
      {"control", "\x01", R"(\u0001)"},
      {"nul", std::string(1, '\0'), R"(\u0000)"},
      {"unit separator", "\x1f", R"(\u001f)"},
      {"less-than", "<", R"(\u003c)"},
      {"greater-than", ">", R"(\u003e)"},
      {"ampersand", "&", R"(\u0026)"},
      {"delete kept", "\x7f", "\x7f"},
      {"space kept", " ", " "},
      {"stray continuation byte", "\x80", fffd},
      {"byte FF", "\xFF", fffd},
      {"valid two byte utf8 kept", "\xC3\xA9", "\xC3\xA9"},
      {"line separator", "\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const auto& c : specials) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " plain bytes, " +
                     std::to_string(after) + " following");
        const std::string head(before, 'a');
        const std::string tail(after, '~');
        EXPECT_EQ(jsonQuoted(head + c.in + tail), "\"" + head + c.want + tail + "\"");
      }
    }
  }
}

TEST(JsonNumber, FloatsUseShortestFormAndSwitchToExponentOutsideFixedRange) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonNumber, NonFiniteValuesBecomeNullNotInvalidJson) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out;
    appendJsonNumber(out, v);
    EXPECT_EQ(out, "null");
  }
}

TEST(JsonWriter, CommasSeparateMembersAndElementsAtEveryLevel) {
  JsonWriter w;
  w.beginObject();
  w.key("a");
  w.integer(-1);
  w.key("list");
  w.beginArray();
  w.unsignedInteger(std::numeric_limits<uint64_t>::max());
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.boolean(true);
  w.null();
  w.endArray();
  w.key("k\"");
  w.string("<v>");
  w.key("n");
  w.number(0.5);
  w.key("raw");
  w.raw(R"({"x":1})");
  w.key("b");
  const std::vector<uint8_t> bytes = {0xFF, 0x00, 0x10};
  w.bytes(bytes);
  w.endObject();
  EXPECT_EQ(w.str(),
            R"({"a":-1,"list":[18446744073709551615,{},[],true,null],"k\"":"\u003cv\u003e",)"
            R"("n":0.5,"raw":{"x":1},"b":"/wAQ"})");
}

TEST(JsonWriter, TimeIsRfc3339AndOutOfRangeYearFails) {
  JsonWriter w;
  w.beginArray();
  ASSERT_TRUE(w.time(1136214245, 120000000, 0).isOk());
  ASSERT_TRUE(w.time(1136214245, 0, -7 * 3600).isOk());
  Status bad = w.time(253402300800, 0, 0);  // 10000-01-01T00:00:00Z
  EXPECT_FALSE(bad.isOk());
  EXPECT_EQ(bad.kind(), ErrorKind::Invalid);
  w.endArray();
  EXPECT_EQ(w.str(), R"(["2006-01-02T15:04:05.12Z","2006-01-02T08:04:05-07:00"])");
}

// A writer reused with clear() keeps the last formatted second; a stale one would show
// the wrong time, and a stale fraction or zone the wrong instant.
TEST(JsonWriter, ReusedWriterFormatsEveryTimeLikeAFreshOne) {
  struct TimeCase {
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
  };
  const TimeCase times[] = {
      {1136214245, 120000000, 0}, {1136214245, 999999999, 0},      {1136214245, 1, 0},
      {1136214245, 0, 0},         {1136214245, 5, 3600},           {1136214246, 5, 3600},
      {1136214246, 5, -5400},     {1136214246, 1000000000, -5400}, {-1, -1, 0},
      {1136214246, 500, -5400},
  };
  JsonWriter reused;
  for (const auto& t : times) {
    SCOPED_TRACE(std::to_string(t.seconds) + "s " + std::to_string(t.nanos) + "ns offset " +
                 std::to_string(t.offset));
    auto want = formatRFC3339(t.seconds, t.nanos, t.offset);
    ASSERT_TRUE(want);
    reused.clear();
    reused.beginObject();
    reused.plainKey("t");
    ASSERT_TRUE(reused.time(t.seconds, t.nanos, t.offset).isOk());
    reused.endObject();
    EXPECT_EQ(reused.str(), R"({"t":")" + *want + R"("})");
  }
  reused.clear();
  EXPECT_FALSE(reused.time(253402300800, 0, 0).isOk());  // year 10000, also after a hit
  EXPECT_EQ(reused.str(), "");
}

TEST(JsonWriter, PlainKeyWritesWhatKeyWrites) {
  JsonWriter a;
  JsonWriter b;
  a.beginObject();
  b.beginObject();
  for (const char* k : {"cid", "x-forwarded-for", "b"}) {
    a.key(k);
    a.integer(1);
    b.plainKey(k);
    b.integer(1);
  }
  a.endObject();
  b.endObject();
  EXPECT_EQ(b.str(), a.str());
}

TEST(JsonWriter, TakeHandsOverTheDocument) {
  JsonWriter w;
  w.string("x");
  EXPECT_EQ(w.take(), R"("x")");
}

}  // namespace
}  // namespace doz::util
