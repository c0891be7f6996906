#include "top_view.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

namespace doz::tap {
namespace {

constexpr auto kPeriod = std::chrono::seconds(1);
constexpr long kTimeoutMillis = 2000;
constexpr char kClearScreen[] = "\x1b[H\x1b[2J";
constexpr size_t kWidth = 100;  // the longest row of text

struct Reply {
  long status = 0;
  std::string body;
  std::string error;  // set when the transfer failed
};

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Reply httpGet(const std::string& url) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.error = "cannot start an HTTP transfer";
    return reply;
  }
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMillis);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    reply.error = error[0] != '\0' ? error : curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_easy_cleanup(curl);
  return reply;
}

std::string baseURL(std::string url) {
  if (url.find("://") == std::string::npos) url = "http://" + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.ends_with("/metrics")) url.resize(url.size() - 8);
  return url;
}

std::string number(double v) {
  char buf[48];
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  }
  return buf;
}

std::string bytes(double v) {
  char buf[48];
  if (v >= 1024.0 * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f GiB", v / (1024.0 * 1024 * 1024));
  } else if (v >= 1024.0 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", v / (1024.0 * 1024));
  } else if (v >= 1024.0) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", v / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f B", v);
  }
  return buf;
}

// Text from the endpoint or a dead letter, made safe for a terminal: control bytes and DEL
// show as \xNN, so that no escape sequence reaches the screen.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// At most `width` bytes of `text`, cut before a UTF-8 sequence rather than inside it.
std::string clip(std::string text, size_t width) {
  if (text.size() <= width) return text;
  size_t end = width - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// What the source reads, from the info metric's label, else from which counters moved.
enum class SourceKind { Capture, Log, Other, Unknown };

SourceKind sourceKind(const Scrape& now, std::string_view source) {
  if (source == "live capture" || source == "capture file") return SourceKind::Capture;
  if (source.ends_with(" tail") || source.ends_with(" replay")) return SourceKind::Log;
  if (!source.empty()) return SourceKind::Other;
  const auto moved = [&](std::string_view name) { return now.value(name).value_or(0) > 0; };
  const bool capture = moved("dozorovudid_packets_total") || moved("dozorovudid_capture_open");
  const bool log = moved("dozorovudid_log_lines_total") ||
                   moved("dozorovudid_log_bytes_read_total") ||
                   moved("dozorovudid_log_file_missing");
  if (capture != log) return capture ? SourceKind::Capture : SourceKind::Log;
  return SourceKind::Unknown;
}

std::string firstLabel(const Scrape& now, std::string_view name, std::string_view label) {
  std::vector<std::string> values = now.labelValues(name, label);
  return values.empty() ? std::string() : printable(values.front());
}

// The screen's rows: a section name (shown on its first row), a row name, the total and the
// rate per second.
class Screen {
 public:
  Screen(const Scrape& now, const Scrape* before, double seconds)
      : now_(now), before_(before), seconds_(seconds) {}

  void section(std::string_view name) { section_ = name; }

  // A counter: its total and its rate.
  void counter(std::string_view row, std::string_view name, std::string_view label = {},
               std::string_view value = {}) {
    counterShown(row, name, label, value, number, [](double r) { return fixed(r, ""); });
  }

  // A counter of bytes: total and rate in B, KiB, MiB or GiB.
  void byteCounter(std::string_view row, std::string_view name) {
    counterShown(row, name, {}, {}, bytes, [](double r) { return bytes(r) + "/s"; });
  }

  // A counter of seconds: its rate as a share of one core.
  void cpu(std::string_view row, std::string_view name) {
    counterShown(row, name, {}, {}, number, [](double r) { return fixed(100.0 * r, " %"); });
  }

  // A counter per value of one label, those above zero; "(none)" when all are zero.
  void counters(std::string_view name, std::string_view label) {
    bool any = false;
    for (const std::string& v : now_.labelValues(name, label)) {
      if (now_.value(name, label, v).value_or(0) == 0) continue;
      counter(v, name, label, v);
      any = true;
    }
    if (!any) line("(none)", "", "");
  }

  void gauge(std::string_view row, std::string_view name, bool as_bytes = false) {
    const std::optional<double> v = now_.value(name);
    if (!v) return;
    line(row, as_bytes ? bytes(*v) : number(*v), "");
  }

  // A count kept outside the scrape (the dead letters), with its earlier value when known.
  void count(std::string_view row, uint64_t total, const uint64_t* earlier) {
    std::string rate;
    if (earlier != nullptr && seconds_ > 0 && total >= *earlier) {
      rate = fixed(static_cast<double>(total - *earlier) / seconds_, "");
    }
    line(row, number(static_cast<double>(total)), rate);
  }

  void line(std::string_view row, std::string_view total, std::string_view rate) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%-12.12s %-28.28s %16s %12s\n", std::string(section_).c_str(),
                  printable(row).c_str(), std::string(total).c_str(), std::string(rate).c_str());
    out_ += buf;
    section_ = {};
  }

  // A row of text in place of the figures, cut to the screen's width.
  void note(std::string_view row, std::string_view value) {
    char head[64];
    std::snprintf(head, sizeof head, "%-12.12s ", std::string(section_).c_str());
    out_ += clip(head + printable(row) + ": " + printable(value), kWidth);
    out_ += "\n";
    section_ = {};
  }

  std::string& text() { return out_; }

 private:
  static std::string fixed(double v, const char* unit) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f%s", v, unit);
    return buf;
  }

  template <typename Total, typename Rate>
  void counterShown(std::string_view row, std::string_view name, std::string_view label,
                    std::string_view value, Total total_text, Rate rate_text) {
    const std::optional<double> total = now_.value(name, label, value);
    if (!total) return;
    std::string rate;
    if (before_ != nullptr && seconds_ > 0) {
      const std::optional<double> earlier = before_->value(name, label, value);
      if (earlier && *total >= *earlier) rate = rate_text((*total - *earlier) / seconds_);
    }
    line(row, total_text(*total), rate);
  }

  const Scrape& now_;
  const Scrape* before_;
  double seconds_;
  std::string_view section_;
  std::string out_;
};

bool anyAboveZero(const Scrape& now, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (now.value(name).value_or(0) > 0) return true;
  }
  return false;
}

bool anyLabelAboveZero(const Scrape& now, std::string_view name, std::string_view label) {
  for (const std::string& v : now.labelValues(name, label)) {
    if (now.value(name, label, v).value_or(0) > 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> jsonStringMember(std::string_view json, std::string_view key) {
  std::string quoted_key(1, '"');
  quoted_key.append(key).append("\":");
  const size_t at = json.find(quoted_key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + quoted_key.size();
  while (i < json.size() && json[i] == ' ') ++i;
  if (i >= json.size() || json[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= json.size()) return std::nullopt;
    switch (json[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        if (i + 4 >= json.size()) return std::nullopt;
        uint32_t cp = 0;
        for (size_t k = 1; k <= 4; ++k) {
          const char h = json[i + k];
          const int d = (h >= '0' && h <= '9')   ? h - '0'
                        : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                        : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                 : -1;
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        i += 4;
        // Half of a surrogate pair stands for a character beyond the first plane: shown as
        // the replacement character, as the view needs no more.
        appendUTF8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp);
        break;
      }
      default:
        out += json[i];
        break;  // '"', '\\', '/'
    }
  }
  return std::nullopt;
}

void DeadLetterWatch::add(std::string_view letter) {
  std::optional<std::string> reason = jsonStringMember(letter, "reason");
  std::lock_guard lock(mutex_);
  ++count_.received;
  count_.last_reason = reason ? std::move(*reason) : "(no reason in the letter)";
}

DeadLetterCount DeadLetterWatch::snapshot() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::string renderTop(std::string_view url, const Scrape& now, const Scrape* before, double seconds,
                      const Health& health, const DeadLetterCount* letters,
                      const DeadLetterCount* letters_before) {
  std::string out = "dozorovudid ";
  const std::string version = firstLabel(now, "dozorovudid_info", "version");
  if (!version.empty()) out += version + " ";
  out += printable(url) + "   health: ";
  out += health.status == 0 ? "unknown (" + printable(health.text) + ")"
                            : std::to_string(health.status) + " " + printable(health.text);
  out += "\n";
  if (now.empty()) return out + "\nno metrics\n";

  const std::string source = firstLabel(now, "dozorovudid_info", "source");
  const std::string sink = firstLabel(now, "dozorovudid_info", "sink");
  const SourceKind kind = sourceKind(now, source);
  out += "source: ";
  if (!source.empty()) {
    out += source;
  } else {
    out += kind == SourceKind::Capture ? "capture (from its counters)"
           : kind == SourceKind::Log   ? "access log (from its counters)"
                                       : "unknown";
  }
  out += "   sink: " + (sink.empty() ? std::string("unknown") : sink) + "\n";

  const bool capture = kind == SourceKind::Capture || kind == SourceKind::Unknown;
  const bool log = kind == SourceKind::Log || kind == SourceKind::Unknown;

  Screen s(now, before, seconds);
  s.line("", "total", "per second");
  s.section("records");
  s.counter("built", "dozorovudid_records_total");
  s.section("delivered");
  s.counters("dozorovudid_records_delivered_total", "sink");
  s.section("dropped");
  s.counters("dozorovudid_records_dropped_total", "reason");
  s.section("NATS");
  s.gauge("connected", "dozorovudid_nats_connected");
  s.counter("reconnects", "dozorovudid_nats_reconnects_total");
  s.gauge("buffered", "dozorovudid_nats_buffered_bytes", true);
  if (sink == "jetstream" ||
      anyAboveZero(now, {"dozorovudid_stream_acknowledged_total", "dozorovudid_stream_pending"})) {
    s.section("stream");
    s.counter("acknowledged", "dozorovudid_stream_acknowledged_total");
    s.counter("duplicates", "dozorovudid_stream_duplicates_total");
    s.counter("resent", "dozorovudid_stream_resent_total");
    s.gauge("pending", "dozorovudid_stream_pending");
  }
  if (capture) {
    s.section("capture");
    s.gauge("handle open", "dozorovudid_capture_open");
    s.counter("packets", "dozorovudid_packets_total");
    s.counter("kernel dropped", "dozorovudid_packets_kernel_dropped_total");
    s.counter("interface dropped", "dozorovudid_packets_interface_dropped_total");
    s.section("not parsed");
    s.counters("dozorovudid_parse_failures_total", "reason");
  }
  if (capture && anyLabelAboveZero(now, "dozorovudid_capture_frames_total", "outcome")) {
    // Every frame read, by what became of it; those read and not counted yet are still
    // queued, or wait inside an unfinished head. The kernel's drops were never read.
    constexpr std::string_view kFrames = "dozorovudid_capture_frames_total";
    s.section("frames");
    s.counter("read", "dozorovudid_packets_total");
    double counted = 0;
    for (const std::string_view outcome :
         {"request", "duplicate", "gap", "head_too_large", "flow_table_full", "parse_failed",
          "unfinished", "not_request", "too_small", "no_data"}) {
      s.counter(std::string("  ") + std::string(outcome), kFrames, "outcome", outcome);
      counted += now.value(kFrames, "outcome", outcome).value_or(0);
    }
    const double read = now.value("dozorovudid_packets_total").value_or(0);
    s.line("  not counted yet", number(read > counted ? read - counted : 0), "");
    s.counter("kernel dropped", "dozorovudid_packets_kernel_dropped_total");
  }
  if (capture &&
      (anyAboveZero(
           now, {"dozorovudid_reassembly_segments_total", "dozorovudid_reassembly_requests_total",
                 "dozorovudid_reassembly_duplicate_bytes_total",
                 "dozorovudid_reassembly_gaps_total", "dozorovudid_reassembly_flows"}) ||
       anyLabelAboveZero(now, "dozorovudid_reassembly_heads_dropped_total", "reason"))) {
    s.section("reassembly");
    s.counter("segments", "dozorovudid_reassembly_segments_total");
    s.counter("requests", "dozorovudid_reassembly_requests_total");
    s.byteCounter("duplicate bytes", "dozorovudid_reassembly_duplicate_bytes_total");
    s.counter("gaps", "dozorovudid_reassembly_gaps_total");
    s.byteCounter("gap bytes", "dozorovudid_reassembly_gap_bytes_total");
    s.gauge("flows", "dozorovudid_reassembly_flows");
    s.section("heads lost");
    s.counters("dozorovudid_reassembly_heads_dropped_total", "reason");
  }
  if (log) {
    s.section("log");
    s.counter("lines", "dozorovudid_log_lines_total");
    s.counter("unparsed", "dozorovudid_log_lines_unparsed_total");
    s.counter("rotations", "dozorovudid_log_rotations_total");
    s.byteCounter("bytes read", "dozorovudid_log_bytes_read_total");
    s.gauge("file missing", "dozorovudid_log_file_missing");
  }
  if (letters != nullptr) {
    s.section("dead letters");
    s.count(letters->subject, letters->received,
            letters_before != nullptr ? &letters_before->received : nullptr);
    if (letters->received > 0) s.note("last", letters->last_reason);
  }
  s.section("process");
  s.cpu("cpu seconds", "process_cpu_seconds_total");
  s.gauge("resident memory", "process_resident_memory_bytes", true);
  s.gauge("open fds", "process_open_fds");
  return out + s.text();
}

int runTop(std::string url, uint64_t iterations, const DeadLetterWatch* letters) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string base = baseURL(std::move(url));
  Scrape before;
  DeadLetterCount letters_before;
  auto before_at = std::chrono::steady_clock::now();
  auto next = before_at;
  int status = 0;
  for (uint64_t i = 0; iterations == 0 || i < iterations; ++i) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    const Reply metrics = httpGet(base + "/metrics");
    const auto at = std::chrono::steady_clock::now();
    DeadLetterCount letters_now;
    if (letters != nullptr) letters_now = letters->snapshot();
    const Reply healthz = httpGet(base + "/healthz");

    Health health;
    if (healthz.error.empty()) {
      health.status = healthz.status;
      health.text = healthz.body;
      while (!health.text.empty() && health.text.back() == '\n') health.text.pop_back();
    } else {
      health.text = healthz.error;
    }
    Scrape now;
    std::string problem;
    if (!metrics.error.empty()) {
      problem = metrics.error;
    } else if (metrics.status != 200) {
      problem = "/metrics answered " + std::to_string(metrics.status);
    } else if (auto samples = parseExposition(metrics.body); !samples) {
      problem = "/metrics: " + samples.message();
    } else {
      now = Scrape(std::move(*samples));
    }
    const double seconds = std::chrono::duration<double>(at - before_at).count();
    std::string screen = kClearScreen;
    screen += renderTop(base, now, before.empty() ? nullptr : &before, seconds, health,
                        letters != nullptr ? &letters_now : nullptr,
                        letters != nullptr && !before.empty() ? &letters_before : nullptr);
    if (!problem.empty()) screen += problem + "\n";
    std::fwrite(screen.data(), 1, screen.size(), stdout);
    std::fflush(stdout);
    status = problem.empty() ? 0 : 1;
    if (!now.empty()) {
      before = std::move(now);
      before_at = at;
      letters_before = std::move(letters_now);
    }
  }
  curl_global_cleanup();
  return status;
}

}  // namespace doz::tap
