#include "protocol/http/url.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/quoted_text.h"

namespace doz::http {
namespace {

using util::Status;

enum class Mode { Path, Host, Zone, UserPassword };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint8_t unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

constexpr bool isAlnum(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The sub-delimiters of RFC 3986: they may stand raw in a host, the user information and a
// path.
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

// Whether byte c is one of `bytes`.
constexpr bool isOneOf(uint8_t c, std::string_view bytes) {
  return bytes.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr bool isSubDelim(uint8_t c) { return isOneOf(c, kSubDelims); }

// Whether byte c must be percent-escaped in the given part of a URL.
constexpr bool shouldEscape(uint8_t c, Mode mode) {
  if (isAlnum(c)) return false;
  if ((mode == Mode::Host || mode == Mode::Zone) && (isSubDelim(c) || isOneOf(c, ":[]<>\""))) {
    return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == Mode::Path) return c == '?';
      if (mode == Mode::UserPassword) return c == '@' || c == '/' || c == '?' || c == ':';
      return true;
    default:
      return true;
  }
}

util::Error escapeError(std::string_view s, size_t i) {
  std::string message = "invalid URL escape ";
  util::appendQuoted(message, s.substr(i, 3));
  return util::makeError(std::move(message));
}

// Checks the escapes of `s` for the given mode and, when `decoded` is given, writes the
// unescaped bytes there.
Status unescape(std::string_view s, Mode mode, std::string* decoded) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s, i);
      const uint8_t v = static_cast<uint8_t>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      const bool pct25 = s[i + 1] == '2' && s[i + 2] == '5';
      // In a host only non-ASCII bytes may be escaped (and "%25" in a zone).
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && !pct25) return escapeError(s, i);
      if (mode == Mode::Zone && !pct25 && v != ' ' && shouldEscape(v, Mode::Host)) {
        return escapeError(s, i);
      }
      if (decoded) decoded->push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      std::string message = "invalid character ";
      util::appendQuoted(message, s.substr(i, 1));
      message += " in host name";
      return util::makeError(std::move(message));
    }
    if (decoded) decoded->push_back(static_cast<char>(c));
    ++i;
  }
  return {};
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status invalidPort(std::string_view port) {
  std::string message = "invalid port ";
  util::appendQuoted(message, port);
  message += " after host";
  return util::makeError(std::move(message));
}

Status parseHost(std::string_view host, RequestUrl& url) {
  url.raw_host_ = host;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return util::makeError("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return invalidPort(port);
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      url.host_decoded_ = true;
      std::string& out = url.decoded_host_;
      if (Status s = unescape(host.substr(0, zone), Mode::Host, &out); !s) return s;
      if (Status s = unescape(host.substr(zone, close - zone), Mode::Zone, &out); !s) return s;
      return unescape(host.substr(close), Mode::Host, &out);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return invalidPort(port);
  }
  if (host.find('%') == std::string_view::npos) return unescape(host, Mode::Host, nullptr);
  url.host_decoded_ = true;
  return unescape(host, Mode::Host, &url.decoded_host_);
}

bool validUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (!isAlnum(c) && !isSubDelim(c) && !isOneOf(c, "-._:~%@")) return false;
  }
  return true;
}

Status parseAuthority(std::string_view authority, RequestUrl& url) {
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Status s = parseHost(host, url); !s) return s;
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return util::makeError("net/url: invalid userinfo");
  // The user name and password are checked but never kept.
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return unescape(userinfo, Mode::UserPassword, nullptr);
  if (Status s = unescape(userinfo.substr(0, colon), Mode::UserPassword, nullptr); !s) return s;
  return unescape(userinfo.substr(colon + 1), Mode::UserPassword, nullptr);
}

// True when every byte of the path may stand raw: pchar, "/", "[", "]" and escapes.
bool validEncodedPath(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (!isSubDelim(c) && !isOneOf(c, ":@[]%") && shouldEscape(c, Mode::Path)) return false;
  }
  return true;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, uint8_t c, Mode mode) {
  if (shouldEscape(c, mode)) {
    out.push_back('%');
    out.push_back(kUpperHex[c >> 4]);
    out.push_back(kUpperHex[c & 0xf]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Bytes that may stand raw in a path, escapes aside.
constexpr std::array<bool, 256> kPathRaw = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<uint8_t>(c);
    table[c] = c != '%' && (!shouldEscape(b, Mode::Path) || isSubDelim(b) || isOneOf(b, ":@[]"));
  }
  return table;
}();

Status setPath(std::string_view path, RequestUrl& url) {
  url.path = path;
  size_t i = 0;
  while (i < path.size() && kPathRaw[static_cast<uint8_t>(path[i])]) ++i;
  if (i == path.size()) {  // the common case: nothing to check further
    url.path_as_received = true;
    return {};
  }
  if (Status s = unescape(path, Mode::Path, nullptr); !s) return s;
  url.path_as_received = validEncodedPath(path);
  return {};
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Status splitScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return util::makeError("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  scheme = {};
  rest = raw;
  return {};
}

// Splits off the query: the text after the first "?" (a lone trailing "?" is kept as an
// empty query).
std::string_view splitQuery(std::string_view rest, RequestUrl& url) {
  const size_t question = rest.find('?');
  if (question == std::string_view::npos) return rest;
  url.query = rest.substr(question + 1);
  url.force_query = url.query.empty();
  return rest.substr(0, question);
}

// Reads authority [path-abs]: the text that follows "//".
Status parseAuthorityAndPath(std::string_view rest, RequestUrl& url) {
  std::string_view authority = rest;
  rest = {};
  if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
    rest = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  url.has_authority = true;
  if (Status s = parseAuthority(authority, url); !s) return s;
  return setPath(rest, url);
}

Status parseAfterScheme(std::string_view rest, RequestUrl& url) {
  rest = splitQuery(rest, url);
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = rest;  // rootless, e.g. "mailto:x"
      return {};
    }
    return util::makeError("invalid URI for request");
  }
  if (!url.scheme.empty() && rest.size() >= 2 && rest[1] == '/') {
    return parseAuthorityAndPath(rest.substr(2), url);
  }
  url.omit_host = !url.scheme.empty();
  return setPath(rest, url);
}

// Whether any byte is below 0x20 or is 0x7f; eight bytes at a time.
bool hasControlByte(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    const uint64_t del = x ^ (kOnes * 0x7f);
    const uint64_t is_del = (del - kOnes) & ~del & kHigh;
    if (below_space | is_del) return true;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<uint8_t>(*p);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Status parseRequestTarget(std::string_view target, bool authority_only, RequestUrl& url) {
  url = RequestUrl{};
  const bool control = hasControlByte(target);
  if (control) return util::makeError("net/url: invalid control character in URL");
  if (authority_only) {
    // An authority-form target reads like "http://" + target whose scheme is then dropped.
    return parseAuthorityAndPath(splitQuery(target, url), url);
  }
  if (target.empty()) return util::makeError("empty url");
  if (target == "*") {
    url.star = true;
    return {};
  }
  std::string_view rest;
  if (Status s = splitScheme(target, url.scheme, rest); !s) return s;
  return parseAfterScheme(rest, url);
}

void appendUrl(std::string& out, const RequestUrl& url) {
  if (url.star) {
    out.push_back('*');
    return;
  }
  const std::string_view host = url.host();
  if (!url.scheme.empty()) {
    for (const char c : url.scheme) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    out.push_back(':');
  }
  if (!url.opaque.empty()) {
    out.append(url.opaque);
  } else {
    if ((!url.scheme.empty() || !host.empty()) && !(url.omit_host && host.empty())) {
      if (!host.empty() || !url.path.empty()) out.append("//");
      for (const char c : host) appendEscaped(out, static_cast<uint8_t>(c), Mode::Host);
    }
    if (url.path_as_received) {
      out.append(url.path);
    } else {
      const std::string_view p = url.path;
      for (size_t i = 0; i < p.size();) {
        if (p[i] == '%') {  // well-formed: checked when parsed
          appendEscaped(out, static_cast<uint8_t>(unhex(p[i + 1]) << 4 | unhex(p[i + 2])),
                        Mode::Path);
          i += 3;
        } else {
          appendEscaped(out, static_cast<uint8_t>(p[i]), Mode::Path);
          ++i;
        }
      }
    }
  }
  if (url.force_query || !url.query.empty()) {
    out.push_back('?');
    out.append(url.query);
  }
}

}  // namespace doz::http
