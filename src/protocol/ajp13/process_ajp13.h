// Turns a captured AJP13 Forward Request into the request record.
#pragma once

#include <cstdint>
#include <span>

#include "record/request.h"
#include "util/result.h"

namespace doz::ajp13 {

// Decodes the TCP payload and copies the forwarded request into `request` (which already
// holds its network fields): Url, Method, Host (X-Forwarded-Host wins over server_name),
// Protocol, Origin and Source (the web server's remote_addr, "<nil>" when there is none),
// and ten header fields looked up by exact name. On failure returns
// "Failed to parse AJP13 request: <cause>" and leaves the record unchanged.
util::Status processAJP13(record::Request& request, std::span<const uint8_t> payload);

// What a Forward Request says of the request body the web server sends after it.
struct ForwardBody {
  uint64_t length = 0;   // Content-Length (0 without one)
  bool chunked = false;  // Transfer-Encoding: chunked (sent up to an empty body packet)
};

// The same for a reader of whole streams: on success also sets `body`.
util::Status processAJP13(record::Request& request, std::span<const uint8_t> payload,
                          ForwardBody& body);

}  // namespace doz::ajp13
