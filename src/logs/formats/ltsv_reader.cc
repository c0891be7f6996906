#include "logs/formats/ltsv_reader.h"

#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "logs/formats/access_log_scan.h"

namespace doz::logs {
namespace {

using scan::kNoMore;
using scan::trimFieldSpace;

// One item of a line: the labels and values are trimmed views into the line.
struct Item {
  std::string_view text;  // the whole item, trimmed
  std::string_view label, value;
  bool has_colon = false;
};

// Reads the item that starts at `start` and returns where the next one starts, kNoMore
// after the last. Forced inline, like sameText below: each runs for every item of every
// line, and as calls they cost the reader about a tenth more instructions.
[[gnu::always_inline]] inline size_t readItem(std::string_view line, size_t start, Item& item) {
  const size_t tab = line.find('\t', start);
  item.text = trimFieldSpace(line.substr(start, tab == kNoMore ? kNoMore : tab - start));
  const size_t colon = item.text.find(':');
  item.has_colon = colon != kNoMore;
  if (item.has_colon) {
    item.label = trimFieldSpace(item.text.substr(0, colon));
    item.value = trimFieldSpace(item.text.substr(colon + 1));
  }
  return tab == kNoMore ? kNoMore : tab + 1;
}

// The values that are read after the whole line: numbers, the time and the request.
struct Pending {
  std::string_view time, req, status, size, reqtime, apptime, taken;
};

// Where each known label's value goes: a text of the entry, or a value read later.
struct Label {
  std::string_view name;
  std::string AccessLogEntry::*text;
  std::string_view Pending::*pending;
};
constexpr Label kLabels[] = {
    {"host", &AccessLogEntry::ClientHost, nullptr},
    {"vhost", &AccessLogEntry::VirtualHost, nullptr},
    {"remoteuser", &AccessLogEntry::RemoteUser, nullptr},
    {"user", &AccessLogEntry::User, nullptr},
    {"time", nullptr, &Pending::time},
    {"req", nullptr, &Pending::req},
    {"status", nullptr, &Pending::status},
    {"size", nullptr, &Pending::size},
    {"referer", &AccessLogEntry::Referer, nullptr},
    {"ua", &AccessLogEntry::UserAgent, nullptr},
    {"reqtime", nullptr, &Pending::reqtime},
    {"apptime", nullptr, &Pending::apptime},
    {"taken_sec", nullptr, &Pending::taken},
    {"forwardedfor", &AccessLogEntry::ForwardedFor, nullptr},
    {"uri", &AccessLogEntry::RequestURI, nullptr},
    {"protocol", &AccessLogEntry::Protocol, nullptr},
    {"method", &AccessLogEntry::Method, nullptr},
};

// Whether two texts are equal; against a row's constant name it compiles to a few compares.
[[gnu::always_inline]] inline bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

// The row of `name`, or nullptr. The rows are tried one by one as constants, so that each
// comparison is against a literal of known length.
template <size_t... I>
const Label* findLabel(std::string_view name, std::index_sequence<I...>) {
  const Label* found = nullptr;
  (void)((sameText(name, kLabels[I].name) && (found = &kLabels[I], true)) || ...);
  return found;
}

// Files the item's value under its label: a text into `entry` when given, else only the
// pending values are kept.
void takeItem(const Item& item, AccessLogEntry* entry, Pending& pending) {
  const Label* l = findLabel(item.label, std::make_index_sequence<std::size(kLabels)>());
  if (l == nullptr) return;
  if (l->pending != nullptr) {
    pending.*l->pending = item.value;
  } else if (entry != nullptr) {
    (entry->*l->text).assign(item.value);
  }
}

util::Error ltsvError(std::string_view what, std::string_view line, std::string_view cause) {
  std::string m = "failed to parse ltsvlog (";
  m.append(what).append("): ").append(line).append(": ").append(cause);
  return util::makeError(std::move(m));
}

}  // namespace

util::Status readLtsvLine(std::string_view line, AccessLogEntry& e) {
  e.clear();
  Pending p;
  for (size_t start = 0; start != kNoMore;) {
    Item item;
    start = readItem(line, start, item);
    if (!item.has_colon) {
      std::string cause = "not a ltsv: ";
      cause.append(line);
      return ltsvError("not a ltsv", line, cause);
    }
    takeItem(item, &e, p);
  }

  // Number fields: empty or "-" leaves them unset; anything else must be a number.
  std::string bad;
  auto unset = [](std::string_view v) { return v.empty() || v == "-"; };
  auto complain = [&](std::string_view field, std::string_view v, std::string_view kind) {
    if (!bad.empty()) bad.push_back('\n');
    bad.append(field).append(": \"").append(v).append("\" is not ").append(kind);
  };
  if (!unset(p.status) && !scan::parseSigned(p.status, e.Status)) {
    complain("status", p.status, "an integer");
  }
  if (!unset(p.size) && !scan::parseUnsigned(p.size, e.Size)) {
    complain("size", p.size, "an unsigned integer");
  }
  struct Decimal {
    std::string_view label, value;
    std::optional<double>* field;
  } decimals[] = {{"reqtime", p.reqtime, &e.RequestTime},
                  {"apptime", p.apptime, &e.AppTime},
                  {"taken_sec", p.taken, &e.TakenSec}};
  for (const Decimal& d : decimals) {
    if (unset(d.value)) continue;
    double v = 0;
    if (scan::parseDecimal(d.value, v))
      *d.field = v;
    else
      complain(d.label, d.value, "a decimal number");
  }
  if (!bad.empty()) return ltsvError("not a ltsv", line, bad);

  std::string_view time = p.time;
  while (!time.empty() && (time.front() == '[' || time.front() == ']')) time.remove_prefix(1);
  while (!time.empty() && (time.back() == '[' || time.back() == ']')) time.remove_suffix(1);
  if (!time.empty()) e.Time = scan::readTime(time);

  e.Request.assign(p.req);
  if (e.Method.empty() || e.RequestURI.empty() || e.Protocol.empty()) {
    std::string_view words[3];
    if (scan::splitFields(p.req, words, 3) != 3) {
      std::string cause = "invalid request: ";
      cause.append(p.req);
      // The first placeholder of this message is written as it stands.
      return ltsvError("invalid request", "%s", cause);
    }
    if (e.Method.empty()) e.Method.assign(words[0]);
    if (e.RequestURI.empty()) e.RequestURI.assign(words[1]);
    if (e.Protocol.empty()) e.Protocol.assign(words[2]);
  }
  return {};
}

util::Result<AccessLogEntry> readLtsvLine(std::string_view line) {
  AccessLogEntry e;
  if (auto s = readLtsvLine(line, e); !s) return s.error();
  return e;
}

std::optional<FormatMismatch> explainLtsvMismatch(std::string_view line) {
  Pending p;
  for (size_t start = 0; start != kNoMore;) {
    Item item;
    const size_t next = readItem(line, start, item);
    if (!item.has_colon) {
      if (item.text.empty()) {
        return FormatMismatch{
            start, "expected a label:value item, found " +
                       (next == kNoMore ? foundAt(line, line.size()) : std::string("a tab"))};
      }
      return FormatMismatch{
          scan::offsetIn(line, item.text),
          "expected a label and \":\" in the item " + quoteBytes(item.text) + ", found no \":\""};
    }
    takeItem(item, nullptr, p);
    start = next;
  }
  // The number field that breaks first in the line.
  std::optional<FormatMismatch> first;
  auto check = [&](std::string_view label, std::string_view value, bool ok, const char* kind) {
    if (value.empty() || value == "-" || ok) return;
    const size_t at = scan::offsetIn(line, value);
    if (first && first->offset <= at) return;
    first = FormatMismatch{at, "expected " + std::string(kind) + " as the value of " +
                                   std::string(label) + ", found " + quoteBytes(value)};
  };
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  check("status", p.status, scan::parseSigned(p.status, i), "an integer");
  check("size", p.size, scan::parseUnsigned(p.size, u), "an unsigned integer");
  check("reqtime", p.reqtime, scan::parseDecimal(p.reqtime, d), "a decimal number");
  check("apptime", p.apptime, scan::parseDecimal(p.apptime, d), "a decimal number");
  check("taken_sec", p.taken, scan::parseDecimal(p.taken, d), "a decimal number");
  return first;
}

}  // namespace doz::logs
