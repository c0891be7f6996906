// The HTTP/1.x request extractor of live capture: reads one request head from the payload of
// one TCP segment and copies the request line, the host and ten header values into a record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "record/request.h"
#include "util/result.h"

namespace doz::http {

// Reads the request head that starts at the first byte of `payload` (see request_head.h for
// the grammar) and, on success, sets in `request`: Url, Method, Referer, Host, Protocol,
// Origin (= Host), Connection, XForwardedFor (True-Client-Ip wins over X-Forwarded-For),
// XRealIP, XRequestedWith, AcceptEncoding, AcceptLanguage, UserAgent, Accept, Cookie (each
// only when its header is present; the first value of a repeated header) and Source (a copy
// of IpSrc). Via and Reverse are never written.
//
// On failure nothing in `request` changes and the error's message is
// "Failed to parse HTTP header: <reader's text>"; its kind is Incomplete when the payload
// ended before the head did ("unexpected EOF") and Invalid otherwise.
// Thread-safe: touches only its arguments.
util::Status processHTTP(record::Request& request, std::span<const uint8_t> payload);

// The same, for a caller that keeps one buffer for the texts of many failures (the packet
// workers log one for every segment that is not a request): on failure the error's message
// above is appended to `why`, which keeps what it held before, and its kind returned; on
// success nothing is returned and `why` is left as it was. The text is written straight into
// `why` (see request_head.h), so a buffer kept from call to call stops allocating once it
// has grown.
std::optional<util::ErrorKind> processHTTP(record::Request& request,
                                           std::span<const uint8_t> payload, std::string& why);

// What follows a request head on its connection, as a reader of the whole stream needs it.
struct BodyFraming {
  bool chunked = false;    // Transfer-Encoding: chunked
  uint64_t length = 0;     // otherwise the body's bytes (Content-Length; 0 without one)
  bool switches = false;   // CONNECT, or an Upgrade header: what follows the body may be
                           // another protocol
  size_t head_length = 0;  // bytes of the head, its empty line included
};

// The same, for a reader of whole streams: on success also sets `framing`. `payload` may go
// on past the head.
std::optional<util::ErrorKind> processHTTP(record::Request& request,
                                           std::span<const uint8_t> payload, std::string& why,
                                           BodyFraming& framing);

}  // namespace doz::http
