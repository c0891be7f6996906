// The live view of dozorovudid-tap -top: every second it reads URL/metrics and URL/healthz
// and redraws one screen in place (like top) with the totals of the sensor's counters, their
// rates per second since the previous screen, and the health answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics_text.h"

namespace doz::tap {

// The answer of /healthz: its status (0 when it could not be asked) and body, or why not.
struct Health {
  long status = 0;
  std::string text;  // the body without its line break, or the transfer error
};

// One screen, without the terminal's control sequences. `before` is the previous scrape,
// `seconds` after it (rates are left blank without one, or when a counter went backwards
// because the sensor restarted).
std::string renderTop(std::string_view url, const Scrape& now, const Scrape* before, double seconds,
                      const Health& health);

// Runs the view on standard output until interrupted, or for `iterations` screens when that
// is above 0. `url` is the endpoint's base ("http://127.0.0.1:9100"; a missing scheme means
// http, a trailing "/metrics" is ignored). Returns 0, or 1 when the last screen could not
// read the metrics.
int runTop(std::string url, uint64_t iterations);

}  // namespace doz::tap
