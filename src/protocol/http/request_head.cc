#include "protocol/http/request_head.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "util/quoted_text.h"
#include "util/trim.h"

namespace doz::http {
namespace {

using util::ErrorKind;
using util::Status;

// Nothing (the head was read) or the kind of failure, whose text the reader has appended to
// the caller's `why`.
using Failure = std::optional<ErrorKind>;

// RFC 7230 tchar.
constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<uint8_t>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kToken = makeTokenTable();

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive equality with a lower-case `name`.
bool equalsLower(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != name[i]) return false;
  }
  return true;
}

// The kept header a name stands for. Equality with a canonical name ignoring ASCII case is
// the same as equality after canonicalisation: a name with non-token bytes is never
// canonicalised and can never equal one of these token-only names.
// A kept header name in lower case with its case mask: 0x20 over letters, 0 over "-".
// Or-ing a byte with its mask folds upper-case letters to lower case and leaves "-" alone,
// so (text | mask) == lower is an exact case-insensitive match for these names.
struct Name {
  std::array<char, 24> lower{};
  std::array<char, 24> mask{};
  size_t size = 0;
};

consteval Name makeName(std::string_view lower) {
  Name n;
  n.size = lower.size();
  for (size_t i = 0; i < lower.size(); ++i) {
    n.lower[i] = lower[i];
    n.mask[i] = lower[i] == '-' ? 0 : 0x20;
  }
  return n;
}

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// `text` holds exactly name.size (4 to 24) bytes; compared a word at a time, the last word
// overlapping the one before it so that nothing past the text is read.
bool equalsName(const char* text, const Name& name) {
  const size_t n = name.size;
  const char* lower = name.lower.data();
  const char* mask = name.mask.data();
  if (n < 8) {
    return (load4(text) | load4(mask)) == load4(lower) &&
           (load4(text + n - 4) | load4(mask + n - 4)) == load4(lower + n - 4);
  }
  for (size_t off = 0; off + 8 <= n; off += 8) {
    if ((load8(text + off) | load8(mask + off)) != load8(lower + off)) return false;
  }
  const size_t off = n - 8;
  return (load8(text + off) | load8(mask + off)) == load8(lower + off);
}

constexpr Name kNames[kHeaderCount] = {
    makeName("referer"),          makeName("host"),
    makeName("connection"),       makeName("x-forwarded-for"),
    makeName("true-client-ip"),   makeName("x-real-ip"),
    makeName("x-requested-with"), makeName("accept-encoding"),
    makeName("accept-language"),  makeName("user-agent"),
    makeName("accept"),           makeName("cookie"),
    makeName("content-length"),   makeName("transfer-encoding"),
    makeName("trailer"),          makeName("upgrade"),
};

int headerIndex(std::string_view name) {
  const char* p = name.data();
  const auto is = [p](Header h) {
    return equalsName(p, kNames[static_cast<size_t>(h)]) ? static_cast<int>(h) : -1;
  };
  switch (name.size()) {
    case 4:
      return is(Header::Host);
    case 6:
      return (p[0] | 0x20) == 'a' ? is(Header::Accept) : is(Header::Cookie);
    case 7:
      switch (p[0] | 0x20) {
        case 'r':
          return is(Header::Referer);
        case 't':
          return is(Header::Trailer);
        default:
          return is(Header::Upgrade);
      }
    case 9:
      return is(Header::XRealIp);
    case 10:
      return (p[0] | 0x20) == 'c' ? is(Header::Connection) : is(Header::UserAgent);
    case 14:
      return (p[0] | 0x20) == 't' ? is(Header::TrueClientIp) : is(Header::ContentLength);
    case 15:
      if ((p[0] | 0x20) == 'x') return is(Header::XForwardedFor);
      if ((p[7] | 0x20) == 'e') return is(Header::AcceptEncoding);
      return is(Header::AcceptLanguage);
    case 16:
      return is(Header::XRequestedWith);
    case 17:
      return is(Header::TransferEncoding);
    default:
      return -1;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  return util::trimIf(s, [](char c) { return isBlank(c); });
}

// Trims blanks, tabs, CR and LF.
std::string_view trimString(std::string_view s) {
  return util::trimIf(s, [](char c) { return isBlank(c) || c == '\n' || c == '\r'; });
}

// Appends `text` (and `more`) to `why`.
Failure fail(std::string& why, ErrorKind kind, std::string_view text, std::string_view more = {}) {
  why.append(text).append(more);
  return kind;
}

// `what "value"`, the value quoted.
Failure badString(std::string& why, std::string_view what, std::string_view value) {
  why.append(what).push_back(' ');
  util::appendQuoted(why, value);
  return ErrorKind::Invalid;
}

Failure unexpectedEOF(std::string& why) {
  return fail(why, ErrorKind::Incomplete, "unexpected EOF");
}

// A decimal number (leading zeros allowed) no larger than 1000000.
bool parseVersionNumber(std::string_view digits, int& out) {
  if (digits.empty()) return false;
  int v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 1000000) return false;
  }
  out = v;
  return true;
}

bool parseHTTPVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1;
    minor = 0;
    return true;
  }
  if (v.substr(0, 5) != "HTTP/") return false;
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  return parseVersionNumber(v.substr(5, dot - 5), major) &&
         parseVersionNumber(v.substr(dot + 1), minor);
}

// `what ["a" "b"]`
Failure badList(std::string& why, std::string_view what, const HeaderValues& values) {
  why.append(what).push_back('[');
  for (size_t i = 0; i < values.count; ++i) {
    if (i) why.push_back(' ');
    util::appendQuoted(why, values.at(i));
  }
  why.push_back(']');
  return ErrorKind::Invalid;
}

// Reads lines off the payload: each ends at LF, with one CR before it dropped; the last
// line may lack its LF (and then keeps a final CR).
class LineReader {
 public:
  explicit LineReader(std::string_view data) : data_(data) {}

  bool atEnd() const { return pos_ >= data_.size(); }
  size_t position() const { return pos_; }
  char peek() const { return data_[pos_]; }
  void skipBlanks() {
    while (pos_ < data_.size() && isBlank(data_[pos_])) ++pos_;
  }

  // False when nothing is left.
  bool next(std::string_view& line) {
    if (pos_ >= data_.size()) return false;
    const char* begin = data_.data() + pos_;
    const size_t left = data_.size() - pos_;
    const void* lf = std::memchr(begin, '\n', left);
    if (lf == nullptr) {
      line = std::string_view(begin, left);
      pos_ = data_.size();
      return true;
    }
    size_t len = static_cast<size_t>(static_cast<const char*>(lf) - begin);
    pos_ += len + 1;
    if (len > 0 && begin[len - 1] == '\r') --len;
    line = std::string_view(begin, len);
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

Failure readHeaders(LineReader& reader, RequestHead& head, std::string& why) {
  std::string_view line;
  if (!reader.atEnd() && isBlank(reader.peek())) {
    (void)reader.next(line);
    return fail(why, ErrorKind::Invalid, "malformed MIME header initial line: ", line);
  }
  while (true) {
    if (!reader.next(line)) return unexpectedEOF(why);
    if (line.empty()) {
      head.length = reader.position();
      return {};
    }
    // No line here starts with a blank (such a line folds into the one before it, or is the
    // malformed initial line), and the value is trimmed on its own below: the line itself
    // is trimmed only when folded or shown in an error.
    std::string_view kv = line;
    const bool folded = !reader.atEnd() && isBlank(reader.peek());
    if (folded) {
      // Folded lines continue this value, each joined with one blank.
      std::string& joined = head.folded.emplace_front(trimBlanks(line));
      while (!reader.atEnd() && isBlank(reader.peek())) {
        reader.skipBlanks();
        std::string_view more;
        if (!reader.next(more)) break;
        joined.push_back(' ');
        joined.append(trimBlanks(more));
      }
      kv = joined;
    }
    const size_t colon = kv.find(':');
    if (colon == std::string_view::npos) {
      return fail(why, ErrorKind::Invalid,
                  "malformed MIME header line: ", folded ? kv : trimBlanks(kv));
    }
    std::string_view name = kv.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty()) continue;
    const int index = headerIndex(name);
    if (index < 0) continue;
    const std::string_view value = trimBlanks(kv.substr(colon + 1));
    HeaderValues& values = head.headers[static_cast<size_t>(index)];
    if (values.count == 0) {
      values.first = value;
    } else {
      values.more.push_back(value);
    }
    ++values.count;
  }
}

// The framing headers, checked as a server would before reading a body.
Failure checkFraming(RequestHead& head, std::string& why) {
  bool chunked = false;
  const HeaderValues& te = head[Header::TransferEncoding];
  const bool at_least_11 = head.major > 1 || (head.major == 1 && head.minor >= 1) ||
                           (head.major == 0 && head.minor == 0);
  if (te.count > 0 && at_least_11) {
    if (te.count != 1) return badList(why, "too many transfer encodings: ", te);
    if (!equalsLower(te.first, "chunked")) {
      return badString(why, "unsupported transfer encoding:", te.first);
    }
    chunked = true;  // and any Content-Length is disregarded
    head.chunked = true;
  }
  const HeaderValues& cl = head[Header::ContentLength];
  if (!chunked && cl.count > 0) {
    const std::string_view first = trimString(cl.first);
    for (size_t i = 1; i < cl.count; ++i) {
      if (trimString(cl.at(i)) != first) {
        return badList(why, "http: message cannot contain multiple Content-Length headers; got ",
                       cl);
      }
    }
    // An empty value counts as absent. Otherwise digits only, at most 2^63-1.
    if (!first.empty()) {
      constexpr unsigned long long kMax = 0x7fffffffffffffffULL;
      bool ok = true;
      unsigned long long n = 0;
      for (const char c : first) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (c < '0' || c > '9' || n > (kMax - d) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + d;
      }
      if (!ok) return badString(why, "bad Content-Length", first);
      head.content_length = n;
    }
  }
  const HeaderValues& trailer = head[Header::Trailer];
  if (chunked) {
    for (size_t i = 0; i < trailer.count; ++i) {
      std::string_view rest = trailer.at(i);
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view key = trimString(rest.substr(0, comma));
        if (equalsLower(key, "transfer-encoding")) {
          return badString(why, "bad trailer key", "Transfer-Encoding");
        }
        if (equalsLower(key, "trailer")) return badString(why, "bad trailer key", "Trailer");
        if (equalsLower(key, "content-length")) {
          return badString(why, "bad trailer key", "Content-Length");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return {};
}

}  // namespace

std::string_view RequestHead::host() const {
  const std::string_view from_target = url.host();
  if (!from_target.empty()) return from_target;
  const HeaderValues& h = (*this)[Header::Host];
  return h.count ? h.first : std::string_view();
}

Failure readRequestHead(std::string_view payload, RequestHead& head, std::string& why) {
  LineReader reader(payload);
  std::string_view line;
  if (!reader.next(line)) return fail(why, ErrorKind::Incomplete, "EOF");

  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return badString(why, "malformed HTTP request", line);
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);

  if (head.method.empty()) return badString(why, "invalid method", head.method);
  for (const char c : head.method) {
    if (!kToken[static_cast<uint8_t>(c)]) return badString(why, "invalid method", head.method);
  }
  if (!parseHTTPVersion(head.version, head.major, head.minor)) {
    return badString(why, "malformed HTTP version", head.version);
  }
  const bool authority_only =
      head.method == "CONNECT" && (head.target.empty() || head.target[0] != '/');
  if (Status s = parseRequestTarget(head.target, authority_only, head.url); !s) {
    why += "parse ";
    if (authority_only) {
      util::appendQuoted(why, "http://" + std::string(head.target));
    } else {
      util::appendQuoted(why, head.target);
    }
    return fail(why, ErrorKind::Invalid, ": ", s.message());
  }
  if (authority_only) head.url.scheme = {};

  if (Failure failed = readHeaders(reader, head, why)) return failed;
  return checkFraming(head, why);
}

Status readRequestHead(std::string_view payload, RequestHead& head) {
  std::string why;
  if (const Failure failed = readRequestHead(payload, head, why)) {
    return util::makeError(std::move(why), *failed);
  }
  return {};
}

}  // namespace doz::http
