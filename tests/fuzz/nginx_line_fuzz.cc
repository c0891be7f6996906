// nginx format building and line handling: the first input line is the format, every
// further line is parsed and converted as the sources do. Nothing may crash, throw or read
// out of bounds, whatever the format or the lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logs/formats/access_time.h"
#include "logs/formats/nginx_entry.h"
#include "logs/formats/nginx_format.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    doz::util::setLogSinkForTesting([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view format = input.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto pattern = doz::logs::buildNginxPattern(format);
  if (!pattern) return 0;
  doz::logs::NginxFields fields(*pattern);
  for (;;) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    (void)doz::logs::parseAccessTime(line);
    (void)doz::logs::matchRequestLine(line);
    if (doz::logs::parseNginxLine(*pattern, line, fields).isOk()) {
      auto at = doz::logs::nginxAddressAndTime(fields);
      if (at) {
        doz::record::Request r;
        (void)doz::logs::nginxRequestFromFields(fields, at->address, at->logged_unix_nanos, "", r);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
