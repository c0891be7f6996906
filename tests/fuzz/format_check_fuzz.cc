// The format check and the explanations of a mismatch: the first input line is an nginx
// format, every further line is checked against it and against the Apache and LTSV readers.
// Nothing may crash or read out of bounds, an explanation must point into its line, and it
// must agree with the parser it explains: none for a line that parses, one for a line the
// pattern or the Apache matcher rejects.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "logs/formats/apache_reader.h"
#include "logs/formats/format_check.h"
#include "logs/formats/nginx_format.h"
#include "util/log.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void checkLine(const doz::logs::NginxPattern& pattern, doz::logs::NginxFields& fields,
               std::string_view line) {
  using namespace doz::logs;
  const bool parses = parseNginxLine(pattern, line, fields).isOk();
  auto nginx = explainNginxMismatch(pattern, line);
  require(parses == !nginx.has_value());
  require(!nginx || nginx->offset <= line.size());

  AccessLogEntry entry;
  ApacheMatch match;
  auto apache = explainApacheMismatch(line);
  require(!apache || apache->offset <= line.size());
  if (readApacheLine(line, entry).isOk()) require(!apache);
  if (!matchApacheLine(line, match)) require(apache.has_value());

  auto ltsv = explainLtsvMismatch(line);
  require(!ltsv || ltsv->offset <= line.size());
  if (readLtsvLine(line, entry).isOk()) require(!ltsv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    doz::util::setLogSinkForTesting([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  using namespace doz::logs;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view format = input.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto nginx = FormatChecker::create(LogLayout{LogLayout::Kind::Nginx, std::string(format)});
  if (!nginx) return 0;
  auto apache = FormatChecker::create(LogLayout{LogLayout::Kind::Apache, {}});
  auto pattern = buildNginxPattern(format);
  NginxFields fields(*pattern);
  uint64_t number = 0;
  for (;;) {
    const size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    // An exact-size copy, so that a read past the line is caught.
    std::unique_ptr<char[]> copy(new char[piece.size()]);
    std::memcpy(copy.get(), piece.data(), piece.size());
    const std::string_view line(copy.get(), piece.size());
    checkLine(*pattern, fields, line);
    ++number;
    nginx->add(line, number, 0);
    apache->add(line, number, 0);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (FormatChecker* checker : {&*nginx, &*apache}) {
    const FormatCheckReport& r = checker->report();
    require(r.lines == number && r.matched <= r.lines && r.rejected <= r.matched);
    require(r.allMatch() == !r.first_mismatch.has_value());
    (void)renderFormatCheck(r);
  }
  return 0;
}
