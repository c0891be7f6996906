// nginx access-log lines in the layout of an nginx log_format string.
//
// Pattern construction (buildNginxPattern), from the format text F:
//   1. one space is appended to F;
//   2. each of  \ . + * ? ( ) | [ ] { } ^ $  gets a backslash in front; every other byte
//      (the double quote included) stands for itself;
//   3. scanning left to right, a variable is an escaped "$" followed by a name
//      1*( "a".."z" / "_" ) taken as long as possible, followed by exactly one more byte,
//      its delimiter (with its escaping backslash, if any). Variable and delimiter become
//      (?P<name>[^D]*) followed by the (escaped) delimiter D. Scanning goes on after D, so
//      in "$a$b" the second "$" is a's delimiter and "b" is literal text; in "$status2"
//      the name is "status" and "2" its delimiter;
//   4. spaces are trimmed from both ends (so the appended space delimits a variable at the
//      very end of F and is not required in the line);
//   5. a caret goes in front: lines are matched from their first byte; text after the part
//      that the pattern covers is ignored.
// The delimiter is one byte. A backslash delimiter yields a pattern that does not compile.
//
// Every line is matched once, byte by byte (patterns are matched in Latin-1 mode, so any
// byte, valid UTF-8 or not, is one character). Because each capture runs to the first byte
// equal to its delimiter, and the delimiter always follows it, the pattern has exactly one
// way to match; a direct scanner computes it (the compiled regular expression is kept as its
// reference and used where the scanner does not apply).
//
// Request line, matched by hand exactly as the regular expression
//   ^([A-Z]+)\s+(.+?)\s+(HTTP/\d+\.\d+)$      (\s = HT LF FF CR SP; "." = any byte but LF)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/formats/format_mismatch.h"
#include "util/result.h"

namespace re2 {
class RE2;
}

namespace doz::logs {

// How parseNginxLine matches; Auto uses the scanner whenever it applies.
enum class NginxMatcher { Auto, Regex };

// The compiled line pattern of one format. Immutable once built; share it read-only.
class NginxPattern {
 public:
  NginxPattern(NginxPattern&&) noexcept;
  NginxPattern& operator=(NginxPattern&&) noexcept;
  ~NginxPattern();

  // The pattern text, with named groups, as the mismatch message shows it.
  const std::string& text() const { return text_; }
  // Distinct variable names, in order of first occurrence.
  const std::vector<std::string>& names() const { return names_; }
  // For each capture group in pattern order, the index of its name in names().
  const std::vector<uint16_t>& groupNames() const { return group_names_; }
  // Index of `name` in names(), or -1.
  int indexOf(std::string_view name) const;
  // Whether lines are matched by the direct scanner (see the file comment).
  bool scannable() const { return scannable_; }

  // Indices in names() of the variables the conversion reads, -1 when absent.
  struct Known {
    int remote_addr = -1, http_x_forwarded_for = -1, time_local = -1, request = -1,
        http_referer = -1, http_user_agent = -1;
  };
  const Known& known() const { return known_; }

 private:
  friend util::Result<NginxPattern> buildNginxPattern(std::string_view format);
  friend util::Status parseNginxLine(const NginxPattern&, std::string_view, class NginxFields&,
                                     NginxMatcher);
  friend util::Status matchNginxGroups(const NginxPattern&, std::string_view,
                                       std::vector<std::string_view>&, NginxMatcher);
  friend std::optional<FormatMismatch> explainNginxMismatch(const NginxPattern&, std::string_view);
  NginxPattern();
  template <typename Sink>
  bool scan(std::string_view line, Sink&& sink) const;
  bool regexMatch(std::string_view line, std::vector<std::string_view>& groups) const;

  struct Step {
    enum Kind : uint8_t { Literal, Capture } kind;
    char delimiter = 0;   // Capture: the byte that ends it
    bool last = false;    // Capture: at the end of the pattern, the delimiter not required
    uint16_t group = 0;   // Capture: group number (0-based)
    std::string literal;  // Literal: bytes to match exactly
  };

  std::string text_;
  std::vector<std::string> names_;
  std::vector<uint16_t> group_names_;
  std::vector<Step> steps_;
  bool scannable_ = true;
  std::unique_ptr<re2::RE2> regex_;  // unnamed groups: a name may occur twice in a format
  Known known_;
};

struct NginxAddressAndTime;

// The fields of one parsed line: for every name of the pattern, the text of its last
// capture, as views into the line (valid while the line is). Reused from line to line
// without allocating; one per source thread.
class NginxFields {
 public:
  explicit NginxFields(const NginxPattern& pattern);

  const NginxPattern& pattern() const { return *pattern_; }
  // The field's text; nullopt when the format has no such variable.
  std::optional<std::string_view> get(std::string_view name) const;
  std::optional<std::string_view> at(int index) const {
    if (index < 0) return std::nullopt;
    return values_[static_cast<size_t>(index)];
  }
  // Reads a field the conversion needs; a missing one is the error
  //   field '<name>' does not found in record map[<name>:<text> ...]
  // (every field, names in byte order).
  util::Result<std::string_view> read(int index, std::string_view name) const;
  // "map[name:text name:text]", names in byte order.
  std::string dump() const;

 private:
  friend util::Status parseNginxLine(const NginxPattern&, std::string_view, NginxFields&,
                                     NginxMatcher);
  // The conversion keeps the last time it read here (nginx_entry.h).
  friend util::Result<struct NginxAddressAndTime> nginxAddressAndTime(const NginxFields&);
  const NginxPattern* pattern_;
  std::vector<std::string_view> values_;
  // The last $time_local text read and its instant: log lines come in runs of one time.
  mutable std::string time_text_;
  mutable int64_t time_nanos_ = 0;
};

// nginx's predefined log_format "combined", the layout nginx writes when access_log names
// no format.
inline constexpr std::string_view kNginxCombinedFormat =
    R"($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )"
    R"("$http_referer" "$http_user_agent")";

// The log_format text that `format` stands for: the text of nginx's predefined format for
// its name ("combined"), else `format` itself.
std::string_view nginxFormatText(std::string_view format);

// Builds and compiles the pattern of `format` (any text, empty included; a predefined
// format's name stands for its text, see nginxFormatText). The only failure is a pattern
// that does not compile (kind Invalid), e.g.
//   nginx log format '$a\' gives the pattern '^(?P<a>[^\]*)\\' that does not compile: ...
util::Result<NginxPattern> buildNginxPattern(std::string_view format);

// Matches `line` and fills `fields` (made for this pattern). Without a match, kind Invalid:
//   access log line '<line>' does not match given format '<pattern text>'
// and `fields` is unspecified. No allocation when the line matches.
util::Status parseNginxLine(const NginxPattern& pattern, std::string_view line, NginxFields& fields,
                            NginxMatcher matcher = NginxMatcher::Auto);

// Where `line` leaves the pattern; nullopt exactly when parseNginxLine matches it. Literal
// text is compared byte by byte: the mismatch lies at the first byte that differs, and the
// words name the rest of the literal and the nearest variable (byte numbers in the words
// count from 1):
//   expected "[" (before $time_local), found "l"
//   expected "\"" (after $http_user_agent), found the end of the line
// A variable whose delimiter never comes is reported at the end of the line:
//   expected "]" (ending $time_local, which starts at byte 14), found the end of the line
// Bounds-checked for any bytes; no side effects.
std::optional<FormatMismatch> explainNginxMismatch(const NginxPattern& pattern,
                                                   std::string_view line);

// Matches `line` and stores the text of every capture group, in pattern order, in `groups`
// (resized to the group count). For checking the scanner against the regular expression.
util::Status matchNginxGroups(const NginxPattern& pattern, std::string_view line,
                              std::vector<std::string_view>& groups, NginxMatcher matcher);

// The three parts of a request line, as views into it.
struct RequestLineParts {
  std::string_view method, target, protocol;
};
// Matches `text` against the request-line expression (file comment); nullopt when it does
// not match.
std::optional<RequestLineParts> matchRequestLine(std::string_view text);

// The request-line expression, for checking matchRequestLine against RE2.
extern const char kRequestLinePattern[];

}  // namespace doz::logs
