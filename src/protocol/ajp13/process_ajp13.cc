#include "protocol/ajp13/process_ajp13.h"

#include <string>

#include "protocol/ajp13/ajp13.h"

namespace doz::ajp13 {
namespace {

// The text of an absent or unreadable remote address.
constexpr std::string_view kNoAddress = "<nil>";

struct HeaderField {
  std::string_view name;
  std::string record::Request::*field;
};

// In the order the fields are filled.
constexpr HeaderField kHeaderFields[] = {
    {"Referer", &record::Request::Referer},
    {"Connection", &record::Request::Connection},
    {"X-Forwarded-For", &record::Request::XForwardedFor},
    {"X-Real-IP", &record::Request::XRealIP},
    {"X-Requested-With", &record::Request::XRequestedWith},
    {"Accept-Encoding", &record::Request::AcceptEncoding},
    {"Accept-Language", &record::Request::AcceptLanguage},
    {"User-Agent", &record::Request::UserAgent},
    {"Accept", &record::Request::Accept},
    {"Cookie", &record::Request::Cookie},
};

}  // namespace

util::Status processAJP13(record::Request& request, std::span<const uint8_t> payload) {
  auto parsed = Parse(payload);
  if (!parsed) {
    return util::makeError("Failed to parse AJP13 request: " + parsed.message(), parsed.kind());
  }
  const AJP13& packet = *parsed;

  record::setText(request.Url, packet.URI);
  record::setText(request.Method, packet.Method());
  record::setText(request.Host, packet.Server);
  record::setText(request.Protocol, packet.Version);
  request.Origin = packet.RemoteAddr ? packet.RemoteAddr->text() : std::string(kNoAddress);
  request.Source = request.Origin;
  for (const HeaderField& h : kHeaderFields) {
    if (auto value = packet.Header(h.name)) record::setText(request.*h.field, *value);
  }
  if (auto forwarded_host = packet.Header("X-Forwarded-Host")) {
    record::setText(request.Host, *forwarded_host);
  }
  return {};
}

}  // namespace doz::ajp13
