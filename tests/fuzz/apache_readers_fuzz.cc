// Any line given to the format guess and both readers: no crash, no read past the line, and
// an accepted line always maps to a record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logs/formats/apache_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto guessed = doz::logs::guessLogFormat(line)) {
    auto record = doz::logs::apacheEntryToRequest(guessed->entry, size % 2 == 0,
                                                  guessed->entry.Time.value_or(0));
    (void)record;
  }
  doz::logs::AccessLogEntry entry;
  (void)doz::logs::readApacheLine(line, entry);
  (void)doz::logs::readLtsvLine(line, entry);
  doz::logs::ApacheMatch match;
  if (doz::logs::matchApacheLine(line, match) &&
      (match.rest.data() < line.data() ||
       match.rest.data() + match.rest.size() > line.data() + size)) {
    __builtin_trap();
  }
  return 0;
}
