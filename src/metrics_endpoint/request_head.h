// The head of an HTTP/1.x request, as the metrics endpoint reads it: the method and the
// target of the request line; the header lines are passed over, since no answer depends
// on them.
//
//   request-head = request-line *( header-line ) EOL
//   request-line = method SP request-target SP "HTTP/1." DIGIT EOL
//   method       = 1*tchar
//   header-line  = *( any byte but CR and LF ) EOL
//   EOL          = CRLF / LF
//
// Pure functions over the caller's bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::metrics_endpoint {

struct RequestHead {
  std::string_view method;  // views into the parsed bytes
  std::string_view target;
  size_t size = 0;  // bytes of the head, up to and including its blank line
};

// The head at the start of `bytes`. Errors: kind Incomplete when the blank line that ends
// the head has not arrived (more bytes may complete it); kind Invalid when the request line
// is malformed ("malformed request line") or not HTTP/1.x ("unsupported HTTP version").
util::Result<RequestHead> parseRequestHead(std::string_view bytes);

// The path a request target names: the part before any '?', with each %XX escape decoded;
// an escape that is not two hexadecimal digits is kept as it is.
std::string requestPath(std::string_view target);

}  // namespace doz::metrics_endpoint
