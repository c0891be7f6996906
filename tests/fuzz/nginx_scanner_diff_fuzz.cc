// The direct line scanner against its reference, RE2 on the same pattern: over random formats
// and lines, both must agree on whether a line matches and on the text of every capture
// group. The hand-written request-line matcher is checked against its expression the same way.
//
// Input: a mode byte, then format and lines separated by LF. With an even mode byte, the
// bytes are taken as they are; with an odd one, each byte picks a token of an alphabet made
// of the characters that matter here (delimiters, variables, escapes), so that random inputs
// produce lines that nearly match.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logs/formats/nginx_format.h"

namespace {

std::string decode(std::string_view in, bool tokens) {
  if (!tokens) return std::string(in);
  static const char* const kTokens[] = {"$a",       "$b",          "$remote_addr",
                                        "$request", "$time_local", "$status2",
                                        " ",        " ",           "\"",
                                        "[",        "]",           "-",
                                        "$",        "\\",          "x",
                                        ":",        "2",           "\t",
                                        "\r",       "GET",         "HTTP/1.1",
                                        "/",        ".",           "^",
                                        "(",        ")",           "*",
                                        "?",        "|",           "{",
                                        "}",        "+",           "\xff",
                                        "\n",       "\f",          "A",
                                        "HTTP/",    "0",           "  ",
                                        "a",        "_",           "$_",
                                        "$A",       "$ab$cd"};
  constexpr size_t kCount = sizeof kTokens / sizeof kTokens[0];
  std::string out;
  for (unsigned char c : in) out += kTokens[c % kCount];
  return out;
}

[[noreturn]] void disagree() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool tokens = data[0] & 1;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A 0x00 byte separates the format from the lines (LF may appear inside both).
  const size_t sep = raw.find('\0');
  const std::string format = decode(raw.substr(0, sep), tokens);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : raw.substr(sep + 1);

  static RE2::Options options = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }();
  static const RE2 request_line(doz::logs::kRequestLinePattern, options);

  auto pattern = doz::logs::buildNginxPattern(format);
  std::vector<std::string_view> scanned, matched;
  for (;;) {
    const size_t end = rest.find('\0');
    const std::string line = decode(rest.substr(0, end), tokens);
    if (pattern) {
      const bool a =
          doz::logs::matchNginxGroups(*pattern, line, scanned, doz::logs::NginxMatcher::Auto)
              .isOk();
      const bool b =
          doz::logs::matchNginxGroups(*pattern, line, matched, doz::logs::NginxMatcher::Regex)
              .isOk();
      if (a != b) disagree();
      if (a) {
        if (scanned.size() != matched.size()) disagree();
        for (size_t g = 0; g < scanned.size(); ++g) {
          // Same bytes at the same place of the line.
          if (scanned[g].data() != matched[g].data() || scanned[g].size() != matched[g].size()) {
            disagree();
          }
        }
      }
    }
    re2::StringPiece m, t, p;
    const bool want = RE2::FullMatch(line, request_line, &m, &t, &p);
    const auto got = doz::logs::matchRequestLine(line);
    if (want != got.has_value()) disagree();
    if (got && (got->method.data() != m.data() || got->method.size() != m.size() ||
                got->target.data() != t.data() || got->target.size() != t.size() ||
                got->protocol.data() != p.data() || got->protocol.size() != p.size())) {
      disagree();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
