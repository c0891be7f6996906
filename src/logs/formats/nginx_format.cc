// nginx log_format patterns and line matching. The accepted grammar is in nginx_format.h.
#include "logs/formats/nginx_format.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace doz::logs {
namespace {

bool isNameByte(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

bool isSpecial(char c) { return std::strchr("\\.+*?()|[]{}^$", c) != nullptr && c != '\0'; }

void appendEscaped(std::string& out, std::string_view literal) {
  for (char c : literal) {
    if (isSpecial(c)) out += '\\';
    out += c;
  }
}

// \s of the request-line expression.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One piece of the format before the pattern text is written.
struct Token {
  bool capture = false;
  std::string literal;  // literal bytes, unescaped
  std::string name;     // capture
  char delimiter = 0;   // capture
};

}  // namespace

const char kRequestLinePattern[] = R"(^([A-Z]+)\s+(.+?)\s+(HTTP/\d+\.\d+)$)";

NginxPattern::NginxPattern() = default;
NginxPattern::NginxPattern(NginxPattern&&) noexcept = default;
NginxPattern& NginxPattern::operator=(NginxPattern&&) noexcept = default;
NginxPattern::~NginxPattern() = default;

int NginxPattern::indexOf(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string_view nginxFormatText(std::string_view format) {
  // nginx refuses to redefine "combined", so in a configuration that name always means this.
  if (format == "combined") return kNginxCombinedFormat;
  return format;
}

util::Result<NginxPattern> buildNginxPattern(std::string_view named_format) {
  const std::string_view format = nginxFormatText(named_format);
  std::string f(format);
  f += ' ';

  // Variables and the literal text between them; a variable's delimiter becomes the first
  // byte of the literal after it.
  std::vector<Token> tokens;
  auto literal = [&](std::string_view bytes) {
    if (tokens.empty() || tokens.back().capture) tokens.push_back(Token{});
    tokens.back().literal.append(bytes);
  };
  bool backslash_delimiter = false;
  std::string backslash_name;
  for (size_t i = 0; i < f.size();) {
    if (f[i] == '$' && i + 1 < f.size() && isNameByte(f[i + 1])) {
      size_t j = i + 1;
      while (j < f.size() && isNameByte(f[j])) ++j;
      if (j < f.size()) {  // always: the appended space ends every name
        Token t;
        t.capture = true;
        t.name = f.substr(i + 1, j - i - 1);
        t.delimiter = f[j];
        if (t.delimiter == '\\' && !backslash_delimiter) {
          backslash_delimiter = true;
          backslash_name = t.name;
        }
        tokens.push_back(std::move(t));
        literal(std::string_view(&f[j], 1));
        i = j + 1;
        continue;
      }
    }
    literal(std::string_view(&f[i], 1));
    ++i;
  }
  // Spaces off both ends: leading ones up to the first capture, trailing ones back to the
  // last capture (whose delimiter may go with them).
  while (!tokens.empty() && !tokens.front().capture) {
    std::string& lit = tokens.front().literal;
    lit.erase(0, lit.find_first_not_of(' ') == std::string::npos ? lit.size()
                                                                 : lit.find_first_not_of(' '));
    if (!lit.empty()) break;
    tokens.erase(tokens.begin());
  }
  while (!tokens.empty() && !tokens.back().capture) {
    std::string& lit = tokens.back().literal;
    while (!lit.empty() && lit.back() == ' ') lit.pop_back();
    if (!lit.empty()) break;
    tokens.pop_back();
  }

  NginxPattern p;
  std::string compiled = "^";
  p.text_ = "^";
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (!t.capture) {
      appendEscaped(p.text_, t.literal);
      appendEscaped(compiled, t.literal);
      p.steps_.push_back(NginxPattern::Step{NginxPattern::Step::Literal, 0, false, 0, t.literal});
      continue;
    }
    int name = p.indexOf(t.name);
    if (name < 0) {
      name = static_cast<int>(p.names_.size());
      p.names_.push_back(t.name);
    }
    const auto group = static_cast<uint16_t>(p.group_names_.size());
    p.group_names_.push_back(static_cast<uint16_t>(name));
    const std::string cls = std::string("[^") + t.delimiter + "]*)";
    p.text_ += "(?P<" + t.name + ">" + cls;
    compiled += "(" + cls;
    const bool last = i + 1 == tokens.size();
    p.steps_.push_back(
        NginxPattern::Step{NginxPattern::Step::Capture, t.delimiter, last, group, {}});
  }
  if (backslash_delimiter) {
    return util::makeError("nginx log format '" + std::string(format) + "': the variable $" +
                               backslash_name + " is followed by a backslash, so its pattern '" +
                               p.text_ + "' does not compile",
                           util::ErrorKind::Invalid);
  }
  if (p.group_names_.size() > 0xffff) {
    return util::makeError("nginx log format has too many variables", util::ErrorKind::Invalid);
  }

  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  p.regex_ = std::make_unique<RE2>(compiled, options);
  if (!p.regex_->ok()) {
    return util::makeError("nginx log format '" + std::string(format) + "' gives the pattern '" +
                               p.text_ + "' that does not compile: " + p.regex_->error(),
                           util::ErrorKind::Invalid);
  }
  p.scannable_ = p.regex_->NumberOfCapturingGroups() == static_cast<int>(p.group_names_.size());
  p.known_.remote_addr = p.indexOf("remote_addr");
  p.known_.http_x_forwarded_for = p.indexOf("http_x_forwarded_for");
  p.known_.time_local = p.indexOf("time_local");
  p.known_.request = p.indexOf("request");
  p.known_.http_referer = p.indexOf("http_referer");
  p.known_.http_user_agent = p.indexOf("http_user_agent");
  return p;
}

NginxFields::NginxFields(const NginxPattern& pattern)
    : pattern_(&pattern), values_(pattern.names().size()) {}

std::optional<std::string_view> NginxFields::get(std::string_view name) const {
  return at(pattern_->indexOf(name));
}

std::string NginxFields::dump() const {
  std::vector<size_t> order(values_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto& names = pattern_->names();
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::string out = "map[";
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0) out += ' ';
    out += names[order[k]];
    out += ':';
    out.append(values_[order[k]]);
  }
  out += ']';
  return out;
}

util::Result<std::string_view> NginxFields::read(int index, std::string_view name) const {
  if (index >= 0) return values_[static_cast<size_t>(index)];
  return util::makeError("field '" + std::string(name) + "' does not found in record " + dump(),
                         util::ErrorKind::Invalid);
}

// One pass: literals compared, each capture running to the first byte equal to its
// delimiter (the only way the pattern can match, see the header). `sink(group, text)` gets
// every capture in pattern order.
template <typename Sink>
bool NginxPattern::scan(std::string_view line, Sink&& sink) const {
  size_t pos = 0;
  const char* data = line.data();
  const size_t size = line.size();
  for (const Step& s : steps_) {
    if (s.kind == Step::Literal) {
      const size_t n = s.literal.size();
      if (size - pos < n || std::memcmp(data + pos, s.literal.data(), n) != 0) return false;
      pos += n;
      continue;
    }
    const void* d = std::memchr(data + pos, s.delimiter, size - pos);
    size_t end;
    if (d != nullptr) {
      end = static_cast<size_t>(static_cast<const char*>(d) - data);
    } else if (s.last) {
      end = size;
    } else {
      return false;
    }
    sink(s.group, std::string_view(data + pos, end - pos));
    pos = end;
  }
  return true;
}

bool NginxPattern::regexMatch(std::string_view line, std::vector<std::string_view>& groups) const {
  const size_t n = group_names_.size();
  std::vector<re2::StringPiece> sub(n + 1);
  if (!regex_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START,
                     sub.data(), static_cast<int>(n + 1))) {
    return false;
  }
  groups.resize(n);
  for (size_t g = 0; g < n; ++g) {
    groups[g] = sub[g + 1].data() == nullptr
                    ? std::string_view()
                    : std::string_view(sub[g + 1].data(), sub[g + 1].size());
  }
  return true;
}

namespace {
util::Error mismatch(const NginxPattern& pattern, std::string_view line) {
  return util::makeError("access log line '" + std::string(line) +
                             "' does not match given format '" + pattern.text() + "'",
                         util::ErrorKind::Invalid);
}
}  // namespace

util::Status parseNginxLine(const NginxPattern& pattern, std::string_view line, NginxFields& fields,
                            NginxMatcher matcher) {
  if (matcher == NginxMatcher::Auto && pattern.scannable_) {
    const uint16_t* names = pattern.group_names_.data();
    std::string_view* values = fields.values_.data();
    if (pattern.scan(line, [&](uint16_t g, std::string_view text) { values[names[g]] = text; })) {
      return util::Status::ok();
    }
    return mismatch(pattern, line);
  }
  std::vector<std::string_view> groups;
  if (!pattern.regexMatch(line, groups)) return mismatch(pattern, line);
  for (size_t g = 0; g < groups.size(); ++g) fields.values_[pattern.group_names_[g]] = groups[g];
  return util::Status::ok();
}

util::Status matchNginxGroups(const NginxPattern& pattern, std::string_view line,
                              std::vector<std::string_view>& groups, NginxMatcher matcher) {
  if (matcher == NginxMatcher::Auto && pattern.scannable_) {
    groups.assign(pattern.group_names_.size(), std::string_view());
    if (pattern.scan(line, [&](uint16_t g, std::string_view text) { groups[g] = text; })) {
      return util::Status::ok();
    }
    return mismatch(pattern, line);
  }
  if (!pattern.regexMatch(line, groups)) return mismatch(pattern, line);
  return util::Status::ok();
}

std::optional<FormatMismatch> explainNginxMismatch(const NginxPattern& pattern,
                                                   std::string_view line) {
  using Step = NginxPattern::Step;
  const std::vector<Step>& steps = pattern.steps_;
  auto variable = [&](const Step& s) {
    return "$" + pattern.names_[pattern.group_names_[s.group]];
  };
  size_t pos = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.kind == Step::Capture) {
      const size_t end = line.find(s.delimiter, pos);
      if (end != std::string_view::npos) {
        pos = end;
      } else if (s.last) {
        pos = line.size();
      } else {
        return FormatMismatch{
            line.size(), "expected " + quoteBytes(std::string_view(&s.delimiter, 1)) + " (ending " +
                             variable(s) + ", which starts at byte " + std::to_string(pos + 1) +
                             "), found the end of the line"};
      }
      continue;
    }
    const std::string& lit = s.literal;
    size_t k = 0;
    while (k < lit.size() && pos + k < line.size() && line[pos + k] == lit[k]) ++k;
    if (k == lit.size()) {
      pos += k;
      continue;
    }
    // The nearest variable: the one this text leads up to, else the one it follows.
    std::string where;
    if (i + 1 < steps.size()) {
      where = " (before " + variable(steps[i + 1]) + ")";
    } else if (i > 0) {
      where = " (after " + variable(steps[i - 1]) + ")";
    }
    const std::string_view rest = std::string_view(lit).substr(k);
    return FormatMismatch{pos + k, "expected " + quoteBytes(rest) + where + ", found " +
                                       foundAt(line, pos + k, std::min<size_t>(rest.size(), 24))};
  }
  return std::nullopt;
}

std::optional<RequestLineParts> matchRequestLine(std::string_view s) {
  const size_t n = s.size();
  size_t m = 0;
  while (m < n && s[m] >= 'A' && s[m] <= 'Z') ++m;
  if (m == 0) return std::nullopt;
  size_t e = m;
  while (e < n && isSpace(s[e])) ++e;
  if (e == m) return std::nullopt;
  // The protocol: HTTP/ digits "." digits, ending the text.
  size_t j = n;
  while (j > 0 && isDigit(s[j - 1])) --j;
  if (j == n || j == 0 || s[j - 1] != '.') return std::nullopt;
  size_t k = --j;
  while (k > 0 && isDigit(s[k - 1])) --k;
  if (k == j || k < 5 || s.substr(k - 5, 5) != "HTTP/") return std::nullopt;
  const size_t q = k - 5;
  size_t r = q;
  while (r > 0 && isSpace(s[r - 1])) --r;
  if (r == q || q <= m) return std::nullopt;
  RequestLineParts parts{s.substr(0, m), {}, s.substr(q)};
  if (r > m) {
    // Method, whitespace, the target [e, r), whitespace, protocol. "." excludes LF.
    const std::string_view target = s.substr(e, r - e);
    if (target.find('\n') != std::string_view::npos) return std::nullopt;
    parts.target = target;
    return parts;
  }
  // Only whitespace between method and protocol: the target is the last byte of it that
  // leaves at least one whitespace byte on either side and is not LF.
  for (size_t t = q - 2; t >= m + 1 && t < q; --t) {
    if (s[t] != '\n') {
      parts.target = s.substr(t, 1);
      return parts;
    }
  }
  return std::nullopt;
}

}  // namespace doz::logs
