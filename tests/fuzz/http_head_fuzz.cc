// processHTTP over arbitrary bytes: must never crash, read outside the input or leave a
// half-filled record. The address parser and the source attribution get the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/address.h"
#include "net/ip_checker.h"
#include "net/source_address.h"
#include "protocol/http/process_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  doz::record::Request request;
  request.IpSrc = "192.0.2.10";
  const doz::record::Request before = request;
  const doz::util::Status status = doz::http::processHTTP(request, {data, size});
  if (!status.isOk() && !(request == before)) std::abort();  // a failure must change nothing
  if (status.isOk() && request.Source != request.IpSrc) std::abort();

  static const doz::net::IP checker = doz::net::IP::NewIP();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto address = doz::net::parseAddress(text)) {
    // The text form must read back as the same address.
    const auto again = doz::net::parseAddress(address->text());
    if (!again ||
        !(again->unmapped4().value_or(*again) == address->unmapped4().value_or(*address))) {
      std::abort();
    }
  }
  std::string source = request.IpSrc;
  doz::net::attributeSource(checker, true, {request.IpSrc, text, request.XRealIP}, source);
  return 0;
}
