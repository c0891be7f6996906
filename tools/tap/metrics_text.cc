#include "metrics_text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace doz::tap {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// A cursor over one line; every read checks the end first.
class Cursor {
 public:
  explicit Cursor(std::string_view line) : s_(line) {}
  bool atEnd() const { return at_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[at_]; }
  void skipBlanks() {
    while (!atEnd() && isBlank(s_[at_])) ++at_;
  }
  bool take(char c) {
    if (atEnd() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  std::string_view name() {
    const size_t start = at_;
    if (atEnd() || !isNameStart(s_[at_])) return {};
    while (!atEnd() && isNameChar(s_[at_])) ++at_;
    return s_.substr(start, at_ - start);
  }
  // Up to the next blank or the end.
  std::string_view word() {
    const size_t start = at_;
    while (!atEnd() && !isBlank(s_[at_])) ++at_;
    return s_.substr(start, at_ - start);
  }
  // A quoted label value after its opening quote; false when it is not closed or holds a
  // bad escape.
  bool quoted(std::string& out) {
    while (!atEnd()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (atEnd()) return false;
      const char e = s_[at_++];
      if (e == '\\' || e == '"') {
        out.push_back(e);
      } else if (e == 'n') {
        out.push_back('\n');
      } else {
        return false;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

std::optional<double> parseValue(std::string_view word) {
  if (word == "+Inf" || word == "Inf") return std::numeric_limits<double>::infinity();
  if (word == "-Inf") return -std::numeric_limits<double>::infinity();
  if (word == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

bool parseTimestamp(std::string_view word) {
  if (!word.empty() && word.front() == '-') word.remove_prefix(1);
  int64_t ts = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), ts);
  return !word.empty() && ec == std::errc() && end == word.data() + word.size();
}

// The sample of one line; nothing for a blank line or a comment.
util::Result<std::optional<Sample>> parseLine(std::string_view line) {
  Cursor c(line);
  c.skipBlanks();
  if (c.atEnd() || c.peek() == '#') return std::optional<Sample>();
  Sample sample;
  const std::string_view name = c.name();
  if (name.empty()) return util::makeError("invalid metric name");
  sample.name.assign(name);
  c.skipBlanks();
  if (c.take('{')) {
    for (;;) {
      c.skipBlanks();
      if (c.take('}')) break;
      const std::string_view label = c.name();
      if (label.empty()) return util::makeError("invalid label name");
      c.skipBlanks();
      if (!c.take('=')) return util::makeError("expected '=' after label name");
      c.skipBlanks();
      if (!c.take('"')) return util::makeError("expected '\"' to start a label value");
      std::string value;
      if (!c.quoted(value)) return util::makeError("invalid or unterminated label value");
      sample.labels.emplace_back(std::string(label), std::move(value));
      c.skipBlanks();
      if (c.take(',')) continue;
      if (c.take('}')) break;
      return util::makeError("expected ',' or '}' after label value");
    }
    c.skipBlanks();
  }
  const std::optional<double> value = parseValue(c.word());
  if (!value) return util::makeError("invalid value");
  sample.value = *value;
  c.skipBlanks();
  if (!c.atEnd()) {
    if (!parseTimestamp(c.word())) return util::makeError("invalid timestamp");
    c.skipBlanks();
    if (!c.atEnd()) return util::makeError("unexpected text after the sample");
  }
  return std::optional<Sample>(std::move(sample));
}

}  // namespace

util::Result<std::vector<Sample>> parseExposition(std::string_view text) {
  std::vector<Sample> samples;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    auto parsed = parseLine(line);
    if (!parsed) {
      return util::makeError("line " + std::to_string(number) + ": " + parsed.message());
    }
    if (*parsed) samples.push_back(std::move(**parsed));
  }
  return samples;
}

std::optional<double> Scrape::value(std::string_view name, std::string_view label,
                                    std::string_view label_value) const {
  for (const Sample& s : samples_) {
    if (s.name != name) continue;
    if (label.empty()) return s.value;
    for (const auto& [k, v] : s.labels) {
      if (k == label && v == label_value) return s.value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Scrape::labelValues(std::string_view name, std::string_view label) const {
  std::vector<std::string> out;
  for (const Sample& s : samples_) {
    if (s.name != name) continue;
    for (const auto& [k, v] : s.labels) {
      if (k == label) out.push_back(v);
    }
  }
  return out;
}

}  // namespace doz::tap
