// Fuzz target for the live view's reading of the metrics text: any bytes parse to samples
// or to an error, never past the input's end; every sample read has a valid name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "metrics_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto samples = doz::tap::parseExposition(text);
  if (!samples) return 0;
  for (const doz::tap::Sample& s : *samples) {
    if (s.name.empty()) std::abort();
    for (const auto& label : s.labels) {
      if (label.first.empty()) std::abort();
    }
  }
  doz::tap::Scrape scrape(std::move(*samples));
  (void)scrape.value("dozorovudid_records_total");
  return 0;
}
