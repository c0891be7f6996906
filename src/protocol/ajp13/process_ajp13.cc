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

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Content-Length and Transfer-Encoding, as the container reads them (names in any case).
ForwardBody bodyOf(const AJP13& packet) {
  ForwardBody body;
  for (const auto& [name, value] : packet.headers) {
    if (equalsIgnoringCase(name, "Content-Length")) {
      uint64_t length = 0;
      bool digits = !value.empty() && value.size() <= 19;
      for (const char c : value) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      body.length = digits ? length : 0;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      body.chunked =
          value.size() >= 7 && equalsIgnoringCase(value.substr(value.size() - 7), "chunked");
    }
  }
  return body;
}

util::Status fill(record::Request& request, const AJP13& packet) {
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

util::Result<AJP13> decode(std::span<const uint8_t> payload) {
  auto parsed = Parse(payload);
  if (!parsed) {
    return util::makeError("Failed to parse AJP13 request: " + parsed.message(), parsed.kind());
  }
  return parsed;
}

}  // namespace

util::Status processAJP13(record::Request& request, std::span<const uint8_t> payload) {
  auto packet = decode(payload);
  if (!packet) return packet.status();
  return fill(request, *packet);
}

util::Status processAJP13(record::Request& request, std::span<const uint8_t> payload,
                          ForwardBody& body) {
  auto packet = decode(payload);
  if (!packet) return packet.status();
  if (packet->Type == kForwardRequest) body = bodyOf(*packet);
  return fill(request, *packet);
}

}  // namespace doz::ajp13
