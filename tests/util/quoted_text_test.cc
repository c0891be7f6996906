#include "util/quoted_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace doz::util {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(QuoteText, EscapesWhatAnErrorLineCannotShowRaw) {
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "abc 123", R"("abc 123")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"quote right after a plain run, at the end", "abc\"", R"("abc\"")"},
      {"control between plain runs",
       "ab\x01"
       "cd",
       R"("ab\x01cd")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL as hex", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable non-ASCII kept", "caf\xc3\xa9 \xc2\xb5s", "\"caf\xc3\xa9 \xc2\xb5s\""},
      {"invalid UTF-8 byte as hex",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"cut sequence as hex", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong encoding as hex", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate as hex", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"invisible operator range", "\xe2\x81\xa5", R"("\u2065")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"noncharacter", "\xef\xbf\xbe", R"("\ufffe")"},
      {"format character above the first plane", "\xf0\x93\x90\xb0", R"("\U00013430")"},
      {"tag character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"variation selector kept", "\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},
      {"supplementary private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"plane 16 private use", "\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
      {"beyond U+10FFFF as hex", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteText(c.text), c.expected);
    std::string appended = "x";
    appendQuoted(appended, c.text);
    EXPECT_EQ(appended, "x" + c.expected);
  }
}

// FNV-1a over the bytes, to pin a large output to a known value.
uint64_t fnv1a(std::string_view bytes, uint64_t h = 14695981039346656037ULL) {
  for (const char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Every input of one and of two bytes, quoted each on its own: every byte's escape, every
// lead byte against every follower (valid, cut, overlong and surrogate sequences alike).
TEST(QuoteText, EveryOneAndTwoByteInputKeepsItsForm) {
  uint64_t h = fnv1a("");
  size_t total = 0;
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    const std::string quoted = quoteText(one);
    total += quoted.size();
    h = fnv1a(quoted, h);
    for (int b = 0; b < 256; ++b) {
      const std::string two = one + static_cast<char>(b);
      const std::string quoted_two = quoteText(two);
      total += quoted_two.size();
      h = fnv1a(quoted_two, h);
    }
  }
  EXPECT_EQ(total, 493187u);
  EXPECT_EQ(h, 15543976751637016328ULL);
}

// Long inputs of random bytes (as encrypted segments bring), of random code points written
// as UTF-8 (three and four byte sequences, hidden and shown ones) and of both mixed, quoted
// after some text already in the output.
TEST(QuoteText, LongBinaryAndUnicodeInputsKeepTheirForm) {
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto appendRune = [](std::string& s, uint32_t r) {
    if (r < 0x80) {
      s.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      s.push_back(static_cast<char>(0xc0 | (r >> 6)));
      s.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else if (r < 0x10000) {
      s.push_back(static_cast<char>(0xe0 | (r >> 12)));
      s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else {
      s.push_back(static_cast<char>(0xf0 | (r >> 18)));
      s.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
      s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    }
  };
  uint64_t h = fnv1a("");
  size_t total = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const size_t length = next() % 1500;
    while (text.size() < length) {
      const uint64_t v = next();
      switch (i % 3) {
        case 0:
          text.push_back(static_cast<char>(v));
          break;
        case 1:
          appendRune(text, static_cast<uint32_t>(v % 0x110000));
          break;
        default:
          if (v & 1) {
            text.push_back(static_cast<char>(v >> 8));
          } else {
            appendRune(text, static_cast<uint32_t>((v >> 8) % 0x3000));
          }
          break;
      }
    }
    std::string out = "malformed HTTP request ";
    appendQuoted(out, text);
    total += out.size();
    h = fnv1a(out, h);
  }
  EXPECT_EQ(total, 4028384u);
  EXPECT_EQ(h, 12892322845129409884ULL);
}

TEST(EscapeControlBytes, WritesOnlyControlBytesAsHex) {
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text unchanged, no quotes added", "a.b \"c\"", "a.b \"c\""},
      {"line end and tab", "a\nb\tc", R"(a\x0ab\x09c)"},
      {"NUL and escape", std::string("\x00\x1b", 2), R"(\x00\x1b)"},
      {"DEL", "\x7f", R"(\x7f)"},
      {"non-ASCII bytes unchanged", "\xc3\xa9\xff", "\xc3\xa9\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeControlBytes(c.text), c.expected);
  }
}

TEST(EscapeForLog, WritesWhatATerminalWouldActOnAsHexAndNothingElse) {
  const Case cases[] = {
      {"empty", "", ""},
      {"printable ASCII unchanged, no quotes added", "a.b \"c\" \\x", "a.b \"c\" \\x"},
      {"escape sequence", "\x1b[2J", R"(\x1b[2J)"},
      {"CR, line end and tab", "a\rb\nc\td", R"(a\x0db\x0ac\x09d)"},
      {"NUL", std::string("a\0b", 3), R"(a\x00b)"},
      {"DEL", "\x7f", R"(\x7f)"},
      {"printable UTF-8 unchanged", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"no-break space and zero-width space unchanged", "\xc2\xa0\xe2\x80\x8b",
       "\xc2\xa0\xe2\x80\x8b"},
      {"C1 control such as the 8-bit CSI",
       "\xc2\x9b"
       "31m",
       R"(\xc2\x9b31m)"},
      {"byte that starts no sequence",
       "a\xff"
       "b",
       R"(a\xffb)"},
      {"stray continuation byte", "\x80", R"(\x80)"},
      {"cut sequence at the end", "a\xe2\x82", R"(a\xe2\x82)"},
      {"cut sequence before ASCII",
       "\xe2\x82("
       "b",
       R"(\xe2\x82(b)"},
      {"overlong encoding", "\xc0\xaf", R"(\xc0\xaf)"},
      {"encoded surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeForLog(c.text), c.expected);
  }
}

}  // namespace
}  // namespace doz::util
