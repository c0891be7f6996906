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

}  // namespace doz::ajp13
