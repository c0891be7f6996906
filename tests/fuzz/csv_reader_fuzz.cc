// Fuzzes the request-list reader: any bytes, read whole and in small pieces, must give the
// same outcomes, with fields that lie inside the record and no crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "request_list/csv_reader.h"

namespace {

using doz::request_list::CsvReader;
using doz::request_list::ReadBytes;

std::vector<std::string> readAll(ReadBytes source) {
  CsvReader reader(std::move(source), ' ');
  std::vector<std::string> out;
  for (;;) {
    auto got = reader.read();
    if (!got) {
      out.push_back("E" + got.message());
      continue;
    }
    if (!*got) break;
    std::string joined = "R";
    for (size_t i = 0; i < reader.fieldCount(); ++i) {
      joined += reader.field(i);
      joined.push_back('\0');
    }
    out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = readAll(doz::request_list::readFromString(text));
  // The same bytes in pieces of 1 to 7 bytes.
  auto pos = std::make_shared<size_t>(0);
  auto piece = std::make_shared<size_t>(0);
  auto pieces = readAll([text, pos, piece](std::span<char> out) -> doz::util::Result<size_t> {
    size_t n = std::min({out.size(), text.size() - *pos, (*piece)++ % 7 + 1});
    std::memcpy(out.data(), text.data() + *pos, n);
    *pos += n;
    return n;
  });
  if (whole != pieces) std::abort();
  return 0;
}
