#include "protocol/http/process_http.h"

#include <string>
#include <string_view>

#include "protocol/http/request_head.h"

namespace doz::http {

namespace {

constexpr std::string_view kFailurePrefix = "Failed to parse HTTP header: ";

std::optional<util::ErrorKind> readInto(record::Request& request, std::span<const uint8_t> payload,
                                        std::string& why, BodyFraming* framing) {
  const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  RequestHead head;
  // The prefix goes first, so that the reader's text lands right after it; it is taken off
  // again when the head was read.
  const size_t start = why.size();
  why.append(kFailurePrefix);
  if (auto failed = readRequestHead(bytes, head, why)) return failed;
  why.resize(start);

  request.Url.clear();
  request.Url.reserve(head.target.size() + 8);
  appendUrl(request.Url, head.url);
  record::setText(request.Method, head.method);
  const HeaderValues& referer = head[Header::Referer];
  if (referer.count) record::setText(request.Referer, referer.first);
  const std::string_view host = head.host();
  record::setText(request.Host, host);
  record::setText(request.Protocol, head.version);
  record::setText(request.Origin, host);

  auto copyFirst = [&head](Header h, std::string& field) {
    const HeaderValues& values = head[h];
    if (values.count) record::setText(field, values.first);
  };
  copyFirst(Header::Connection, request.Connection);
  copyFirst(Header::XForwardedFor, request.XForwardedFor);
  copyFirst(Header::TrueClientIp, request.XForwardedFor);  // wins over X-Forwarded-For
  copyFirst(Header::XRealIp, request.XRealIP);
  copyFirst(Header::XRequestedWith, request.XRequestedWith);
  copyFirst(Header::AcceptEncoding, request.AcceptEncoding);
  copyFirst(Header::AcceptLanguage, request.AcceptLanguage);
  copyFirst(Header::UserAgent, request.UserAgent);
  copyFirst(Header::Accept, request.Accept);
  copyFirst(Header::Cookie, request.Cookie);
  request.Source = request.IpSrc;
  if (framing != nullptr) {
    framing->chunked = head.chunked;
    framing->length = head.chunked ? 0 : head.content_length;
    framing->switches = head.method == "CONNECT" || head[Header::Upgrade].count > 0;
    framing->head_length = head.length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<util::ErrorKind> processHTTP(record::Request& request,
                                           std::span<const uint8_t> payload, std::string& why) {
  return readInto(request, payload, why, nullptr);
}

std::optional<util::ErrorKind> processHTTP(record::Request& request,
                                           std::span<const uint8_t> payload, std::string& why,
                                           BodyFraming& framing) {
  return readInto(request, payload, why, &framing);
}

util::Status processHTTP(record::Request& request, std::span<const uint8_t> payload) {
  std::string why;
  if (auto failed = processHTTP(request, payload, why)) {
    return util::makeError(std::move(why), *failed);
  }
  return {};
}

}  // namespace doz::http
