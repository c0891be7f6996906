// The live view of dozorovudid-tap -top: every second it reads URL/metrics and URL/healthz
// and redraws one screen in place (like top) with the source and sink that run, the totals of
// the sensor's counters, their rates per second since the previous screen, and the health
// answer. Rows that do not fit the source are left out: a log source shows no capture rows,
// a capture no log rows; stream reassembly shows once its counters move. With a dead-letter
// subject (-raw), the letters that arrive on it are counted and the last one's reason shown.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "metrics_text.h"

namespace doz::tap {

// The answer of /healthz: its status (0 when it could not be asked) and body, or why not.
struct Health {
  long status = 0;
  std::string text;  // the body without its line break, or the transfer error
};

// The dead letters seen on one subject up to one screen.
struct DeadLetterCount {
  std::string subject;
  uint64_t received = 0;
  std::string last_reason;  // the "reason" of the last letter, as sent
};

// Counts the letters arriving on the dead-letter subject; add() is called from the NATS
// client's thread, snapshot() from the view's.
class DeadLetterWatch {
 public:
  explicit DeadLetterWatch(std::string subject) { count_.subject = std::move(subject); }
  void add(std::string_view letter);
  DeadLetterCount snapshot() const;

 private:
  mutable std::mutex mutex_;
  DeadLetterCount count_;
};

// The text of the string member `key` of a compact JSON object (escapes decoded), or nothing
// when there is none.
std::optional<std::string> jsonStringMember(std::string_view json, std::string_view key);

// One screen, without the terminal's control sequences. `before` is the previous scrape,
// `seconds` after it (rates are left blank without one, or when a counter went backwards
// because the sensor restarted). `letters` and `letters_before` are the dead letters counted
// at this screen and at the previous one (both may be null: no dead-letter subject).
std::string renderTop(std::string_view url, const Scrape& now, const Scrape* before, double seconds,
                      const Health& health, const DeadLetterCount* letters = nullptr,
                      const DeadLetterCount* letters_before = nullptr);

// Runs the view on standard output until interrupted, or for `iterations` screens when that
// is above 0. `url` is the endpoint's base ("http://127.0.0.1:9100"; a missing scheme means
// http, a trailing "/metrics" is ignored). `letters` may be null. Returns 0, or 1 when the
// last screen could not read the metrics.
int runTop(std::string url, uint64_t iterations, const DeadLetterWatch* letters = nullptr);

}  // namespace doz::tap
