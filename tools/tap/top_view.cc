#include "top_view.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace doz::tap {
namespace {

constexpr auto kPeriod = std::chrono::seconds(1);
constexpr long kTimeoutMillis = 2000;
constexpr char kClearScreen[] = "\x1b[H\x1b[2J";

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
    counterScaled(row, name, label, value, 1.0, "");
  }

  // A counter of seconds: its rate as a share of one core.
  void cpu(std::string_view row, std::string_view name) {
    counterScaled(row, name, {}, {}, 100.0, " %");
  }

  void counterScaled(std::string_view row, std::string_view name, std::string_view label,
                     std::string_view value, double scale, const char* unit) {
    const std::optional<double> total = now_.value(name, label, value);
    if (!total) return;
    std::string rate;
    if (before_ != nullptr && seconds_ > 0) {
      const std::optional<double> earlier = before_->value(name, label, value);
      if (earlier && *total >= *earlier) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.1f%s", scale * (*total - *earlier) / seconds_, unit);
        rate = buf;
      }
    }
    line(row, number(*total), rate);
  }

  // A counter per value of one label; "(none)" when all are zero.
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

  void line(std::string_view row, std::string_view total, std::string_view rate) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%-10.10s %-28.28s %16s %12s\n", std::string(section_).c_str(),
                  std::string(row).c_str(), std::string(total).c_str(), std::string(rate).c_str());
    out_ += buf;
    section_ = {};
  }

  std::string& text() { return out_; }

 private:
  const Scrape& now_;
  const Scrape* before_;
  double seconds_;
  std::string_view section_;
  std::string out_;
};

}  // namespace

std::string renderTop(std::string_view url, const Scrape& now, const Scrape* before, double seconds,
                      const Health& health) {
  std::string out = "dozorovudid " + std::string(url) + "   health: ";
  out += health.status == 0 ? "unknown (" + health.text + ")"
                            : std::to_string(health.status) + " " + health.text;
  out += "\n";
  if (now.empty()) return out + "\nno metrics\n";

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
  s.section("capture");
  s.gauge("handle open", "dozorovudid_capture_open");
  s.counter("packets", "dozorovudid_packets_total");
  s.counter("kernel dropped", "dozorovudid_packets_kernel_dropped_total");
  s.counter("interface dropped", "dozorovudid_packets_interface_dropped_total");
  s.section("not parsed");
  s.counters("dozorovudid_parse_failures_total", "reason");
  s.section("log");
  s.counter("lines", "dozorovudid_log_lines_total");
  s.counter("unparsed", "dozorovudid_log_lines_unparsed_total");
  s.counter("rotations", "dozorovudid_log_rotations_total");
  s.counter("bytes read", "dozorovudid_log_bytes_read_total");
  s.gauge("file missing", "dozorovudid_log_file_missing");
  s.section("process");
  s.cpu("cpu seconds", "process_cpu_seconds_total");
  s.gauge("resident memory", "process_resident_memory_bytes", true);
  s.gauge("open fds", "process_open_fds");
  return out + s.text();
}

int runTop(std::string url, uint64_t iterations) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string base = baseURL(std::move(url));
  Scrape before;
  auto before_at = std::chrono::steady_clock::now();
  auto next = before_at;
  int status = 0;
  for (uint64_t i = 0; iterations == 0 || i < iterations; ++i) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    const Reply metrics = httpGet(base + "/metrics");
    const auto at = std::chrono::steady_clock::now();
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
    screen += renderTop(base, now, before.empty() ? nullptr : &before, seconds, health);
    if (!problem.empty()) screen += problem + "\n";
    std::fwrite(screen.data(), 1, screen.size(), stdout);
    std::fflush(stdout);
    status = problem.empty() ? 0 : 1;
    if (!now.empty()) {
      before = std::move(now);
      before_at = at;
    }
  }
  curl_global_cleanup();
  return status;
}

}  // namespace doz::tap
