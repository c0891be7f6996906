#include "logs/formats/apache_reader.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "logs/formats/access_log_scan.h"

namespace doz::logs {
namespace {

using scan::isDigit;
using scan::isFieldSpace;
using scan::isPatternSpace;
using scan::isWord;
using scan::kNoMore;
using scan::kPatternSpace;
using scan::offsetIn;
using scan::parseSigned;
using scan::parseUnsigned;
using scan::readTime;
using scan::skipNonBlanks;
using scan::splitFields;

// Reads the quoted string that starts at the first double quote at or after `from` into
// `out` and returns the position after its closing quote; kNoMore when nothing follows.
size_t readQuoted(std::string_view text, size_t from, std::string& out) {
  out.clear();
  if (from >= text.size()) return kNoMore;
  size_t q = text.find('"', from);
  if (q == kNoMore || q + 1 == text.size()) return kNoMore;
  const char* p = text.data() + q + 1;
  const char* end = text.data() + text.size();
  while (p < end) {
    // Copy the run up to the next quote or backslash at once.
    const char* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
    const char* stop = quote ? quote : end;
    const char* escape = static_cast<const char*>(std::memchr(p, '\\', stop - p));
    if (!escape) {
      out.append(p, stop - p);
      if (!quote) break;
      return static_cast<size_t>(quote + 1 - text.data());
    }
    out.append(p, escape - p);
    if (escape + 1 == end) break;
    char e = escape[1];
    out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
    p = escape + 2;
  }
  return kNoMore;  // unclosed: the value ran to the end of the line
}

// readQuoted for a caller that only reads the text: `out` points into `text` when the quoted
// string has no escapes (the common case), else into `storage`, which gets the unescaped
// text.
size_t readQuotedInPlace(std::string_view text, size_t from, std::string_view& out,
                         std::string& storage) {
  out = {};
  if (from >= text.size()) return kNoMore;
  const size_t q = text.find('"', from);
  if (q == kNoMore || q + 1 == text.size()) return kNoMore;
  const char* p = text.data() + q + 1;
  const char* end = text.data() + text.size();
  const char* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
  const char* stop = quote ? quote : end;
  if (std::memchr(p, '\\', stop - p) == nullptr) {
    out = std::string_view(p, stop - p);
    return quote ? static_cast<size_t>(quote + 1 - text.data()) : kNoMore;
  }
  const size_t after = readQuoted(text, q, storage);
  out = storage;
  return after;
}

util::Error apacheError(std::string_view what, std::string_view line) {
  std::string m = "failed to parse apachelog (";
  m.append(what).append("): ").append(line);
  return util::makeError(std::move(m));
}

// The time group: 2DIGIT "/" 3WORD "/" 2DIGIT 3(2DIGIT ":") 2DIGIT SP [-+] 4DIGIT.
constexpr size_t kTimeSize = 26;
bool matchesTimeGroup(std::string_view t) {
  if (t.size() != kTimeSize) return false;
  const auto digits = [&](std::initializer_list<size_t> at) {
    for (const size_t i : at) {
      if (!isDigit(t[i])) return false;
    }
    return true;
  };
  return digits({0, 1, 7, 8, 9, 10, 12, 13, 15, 16, 18, 19, 22, 23, 24, 25}) && t[2] == '/' &&
         isWord(t[3]) && isWord(t[4]) && isWord(t[5]) && t[6] == '/' && t[11] == ':' &&
         t[14] == ':' && t[17] == ':' && t[20] == ' ' && (t[21] == '+' || t[21] == '-');
}

// Checks "[" time "]" WS at `pos` and sets the time and the rest of the line.
bool matchTimeAndRest(std::string_view line, size_t pos, std::string_view& time,
                      std::string_view& rest) {
  if (pos + 1 + kTimeSize + 2 > line.size() || line[pos] != '[') return false;
  time = line.substr(pos + 1, kTimeSize);
  if (!matchesTimeGroup(time) || line[pos + 1 + kTimeSize] != ']' ||
      !isPatternSpace(line[pos + 2 + kTimeSize])) {
    return false;
  }
  rest = line.substr(pos + 3 + kTimeSize);
  rest = rest.substr(0, rest.find('\n'));  // '.' stops at a line break
  return true;
}

// How far one reading of the leading tokens, the bracketed time and its blank gets (the
// steps of matchApacheLine, spelled out for the words of a mismatch).
struct HeadWalk {
  bool matched = false;
  int stage = 0;     // not matched: 0 in the tokens, 1 at the "[", 2 in or after the time
  size_t at = 0;     // not matched: where it broke
  std::string what;  // not matched: why
};

HeadWalk walkApacheHead(std::string_view line, size_t tokens) {
  static constexpr std::string_view kThree[] = {"the client address", "the identity", "the user"};
  static constexpr std::string_view kFour[] = {"the virtual host", "the client address",
                                               "the identity", "the user"};
  const std::string_view* names = tokens == 4 ? kFour : kThree;
  int stage = 0;
  auto broke = [&](size_t at, std::string_view expected) {
    return HeadWalk{false, stage, at,
                    "expected " + std::string(expected) + ", found " + foundAt(line, at)};
  };
  size_t pos = 0;
  for (size_t i = 0; i < tokens; ++i) {
    const size_t start = pos;
    while (pos < line.size() && !isPatternSpace(line[pos])) ++pos;
    if (pos == start) return broke(pos, names[i]);
    if (pos == line.size()) return broke(pos, "one blank after " + std::string(names[i]));
    ++pos;
  }
  stage = 1;
  if (pos >= line.size() || line[pos] != '[') return broke(pos, "\"[\" (before the time)");
  ++pos;
  stage = 2;
  constexpr std::string_view kShape = "dd/www/dddd:dd:dd:dd sdddd";
  for (size_t i = 0; i < kTimeSize; ++i, ++pos) {
    const bool in = pos < line.size();
    const char c = in ? line[pos] : '\0';
    std::string want;
    bool ok = false;
    switch (kShape[i]) {
      case 'd':
        ok = in && isDigit(c);
        want = "a digit";
        break;
      case 'w':
        ok = in && isWord(c);
        want = "a letter of the month";
        break;
      case 's':
        ok = in && (c == '+' || c == '-');
        want = "\"+\" or \"-\"";
        break;
      default:
        ok = in && c == kShape[i];
        want = quoteBytes(kShape.substr(i, 1));
    }
    if (!ok) return broke(pos, want + " in the time (as in 10/Oct/2000:13:55:36 -0700)");
  }
  if (pos >= line.size() || line[pos] != ']') return broke(pos, "\"]\" (after the time)");
  ++pos;
  if (pos >= line.size() || !isPatternSpace(line[pos])) {
    return broke(pos, "one blank after the time");
  }
  return HeadWalk{true, stage, pos + 1, {}};
}

}  // namespace

bool matchApacheLine(std::string_view line, ApacheMatch& m) {
  // A token is a whole run of non-blanks followed by exactly one blank, so the leading
  // tokens are the same whichever way the optional virtual host goes: scan them once, then
  // try four tokens before three, as the pattern's greedy optional group does.
  std::string_view tokens[4];
  size_t after[4];
  size_t count = 0;
  size_t pos = 0;
  const char* const data = line.data();
  const size_t size = line.size();
  while (count < 4) {
    const size_t start = pos;
    pos = static_cast<size_t>(skipNonBlanks(data + pos, data + size, kPatternSpace) - data);
    if (pos == start || pos == size) break;
    tokens[count] = std::string_view(data + start, pos - start);
    after[count++] = ++pos;
  }
  if (count == 4 && matchTimeAndRest(line, after[3], m.time, m.rest)) {
    m.has_vhost = true;
    m.vhost = tokens[0];
    m.client = tokens[1];
    m.ident = tokens[2];
    m.user = tokens[3];
    return true;
  }
  if (count >= 3 && matchTimeAndRest(line, after[2], m.time, m.rest)) {
    m.has_vhost = false;
    m.vhost = {};
    m.client = tokens[0];
    m.ident = tokens[1];
    m.user = tokens[2];
    return true;
  }
  return false;
}

util::Status readApacheFields(std::string_view line, AccessLogFields& e, QuotedTexts& storage) {
  e = AccessLogFields{};
  ApacheMatch m;
  if (!matchApacheLine(line, m)) return apacheError("not matched", line);
  e.VirtualHost = m.vhost;
  e.ClientHost = m.client;
  e.RemoteUser = m.ident;
  e.User = m.user;
  e.Time = readTime(m.time);

  const size_t after = readQuotedInPlace(m.rest, 0, e.Request, storage.request);
  std::string_view words[3];
  if (splitFields(e.Request, words, 3) != 3) {
    util::Error err = apacheError("invalid request", line);
    err.message.append(": invalid request: ").append(e.Request);
    return err;
  }
  e.Method = words[0];
  e.RequestURI = words[1];
  e.Protocol = words[2];

  std::string_view tail = after == kNoMore ? std::string_view() : m.rest.substr(after);
  std::string_view fields[2];
  if (splitFields(tail, fields, 2) < 2) return apacheError("invalid status or size", line);
  int64_t status = 0;
  if (!parseSigned(fields[0], status)) status = 0;
  if (status < 100 || status > 599) {
    std::string what = "invalid status: ";
    what.append(fields[0]);
    return apacheError(what, line);
  }
  e.Status = status;
  if (!parseUnsigned(fields[1], e.Size)) e.Size = 0;

  const size_t next = readQuotedInPlace(tail, 0, e.Referer, storage.referer);
  if (next != kNoMore) readQuotedInPlace(tail, next, e.UserAgent, storage.user_agent);
  return {};
}

util::Status readApacheLine(std::string_view line, AccessLogEntry& e) {
  e.clear();
  AccessLogFields fields;
  QuotedTexts storage;
  util::Status read = readApacheFields(line, fields, storage);
  // What was read before a failure is kept, as far as it got.
  e.VirtualHost.assign(fields.VirtualHost);
  e.ClientHost.assign(fields.ClientHost);
  e.RemoteUser.assign(fields.RemoteUser);
  e.User.assign(fields.User);
  e.Time = fields.Time;
  e.Request.assign(fields.Request);
  e.Method.assign(fields.Method);
  e.RequestURI.assign(fields.RequestURI);
  e.Protocol.assign(fields.Protocol);
  e.Status = fields.Status;
  e.Size = fields.Size;
  e.Referer.assign(fields.Referer);
  e.UserAgent.assign(fields.UserAgent);
  return read;
}

util::Result<AccessLogEntry> readApacheLine(std::string_view line) {
  AccessLogEntry e;
  if (auto s = readApacheLine(line, e); !s) return s.error();
  return e;
}

util::Status readLogLine(LogReader reader, std::string_view line, AccessLogEntry& entry) {
  return reader == LogReader::Ltsv ? readLtsvLine(line, entry) : readApacheLine(line, entry);
}

std::optional<FormatMismatch> explainApacheMismatch(std::string_view line) {
  // Four tokens are tried before three, as by the matcher. When neither form fits, the
  // likelier intent is the one that reached the time (a bad time read as a fourth token
  // must not hide it), else the one that got further.
  HeadWalk four = walkApacheHead(line, 4);
  HeadWalk three = four.matched ? HeadWalk{} : walkApacheHead(line, 3);
  if (!four.matched && !three.matched) {
    const bool prefer_four =
        four.stage != three.stage ? four.stage > three.stage : four.at > three.at;
    HeadWalk& likely = prefer_four ? four : three;
    return FormatMismatch{likely.at, std::move(likely.what)};
  }
  const size_t rest_at = four.matched ? four.at : three.at;
  std::string_view rest = line.substr(rest_at);
  rest = rest.substr(0, rest.find('\n'));
  const size_t quote = rest.find('"');
  if (quote == kNoMore) {
    return FormatMismatch{
        rest_at, "expected \"\\\"\" (before the request), found " + foundAt(line, rest_at)};
  }
  if (quote + 1 == rest.size()) {
    return FormatMismatch{rest_at + rest.size(),
                          "expected the request after \"\\\"\", found the end of the line"};
  }
  std::string request;
  const size_t after = readQuoted(rest, 0, request);
  std::string_view words[3];
  if (splitFields(request, words, 3) != 3) return std::nullopt;  // fits; the request is invalid
  const std::string_view tail = after == kNoMore ? rest.substr(rest.size()) : rest.substr(after);
  std::string_view fields[2];
  const size_t count = splitFields(tail, fields, 2);
  if (count == 0) {
    size_t at = offsetIn(line, tail);
    while (at < rest_at + rest.size() && isFieldSpace(line[at])) ++at;
    return FormatMismatch{at, "expected the status after the request, found " + foundAt(line, at)};
  }
  if (count == 1) {
    return FormatMismatch{rest_at + rest.size(),
                          "expected the size after the status, found the end of the line"};
  }
  int64_t status = 0;
  if (!parseSigned(fields[0], status) || status < 100 || status > 599) {
    return FormatMismatch{offsetIn(line, fields[0]),
                          "expected a status from 100 to 599, found " + quoteBytes(fields[0])};
  }
  return std::nullopt;
}

std::optional<FormatMismatch> explainLogMismatch(LogReader reader, std::string_view line) {
  return reader == LogReader::Ltsv ? explainLtsvMismatch(line) : explainApacheMismatch(line);
}

util::Result<GuessedEntry> guessLogFormat(std::string_view line) {
  GuessedEntry guessed{LogReader::Ltsv, {}};
  if (line.find("\thost:") != kNoMore || line.find("\ttime:") != kNoMore) {
    if (readLtsvLine(line, guessed.entry)) return guessed;
  }
  guessed.reader = LogReader::Apache;
  if (auto s = readApacheLine(line, guessed.entry); !s) return s.error();
  return guessed;
}

}  // namespace doz::logs
