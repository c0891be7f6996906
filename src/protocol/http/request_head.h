// The HTTP/1.x request head reader: a contract over the caller's bytes. Everything it
// returns points into the payload (or, for folded header values, into the head itself);
// nothing is copied in the common case.
//
// Grammar (RFC 7230 message syntax, as far as this reader accepts it):
//   head          = request-line *( header-line ) empty-line [ anything ]
//   request-line  = method SP target SP version EOL      ; split at the first two SP
//   method        = 1*tchar
//   version       = "HTTP/" 1*DIGIT "." 1*DIGIT           ; each 0..1000000
//   header-line   = name *SP ":" *( SP / HTAB ) value EOL
//                 / 1*( SP / HTAB ) text EOL              ; folds into the previous value
//   EOL           = [ CR ] LF                             ; at the very end LF may be absent
// Header values lose blanks and tabs at both ends; folded lines are joined with one blank.
// Names match case-insensitively (they are compared in canonical form: "x-real-ip" is
// X-Real-Ip); a line with an empty name is skipped. Everything after the empty line is
// ignored. The target is parsed by url.h. Transfer-Encoding (HTTP/1.1 and later: only one,
// "chunked"), Content-Length (digits, repeated only with equal values) and, with chunked,
// Trailer are checked although no body is read.
//
// Error texts, kind Incomplete:
//   "EOF" (empty payload), "unexpected EOF" (the head is cut off)
// kind Invalid:
//   "malformed HTTP request \"<line>\"", "invalid method \"<m>\"",
//   "malformed HTTP version \"<v>\"", "parse \"<target>\": <url.h text>",
//   "malformed MIME header line: <line>", "malformed MIME header initial line: <line>",
//   "bad Content-Length \"<v>\"",
//   "http: message cannot contain multiple Content-Length headers; got [\"1\" \"2\"]",
//   "too many transfer encodings: [\"a\" \"b\"]", "unsupported transfer encoding: \"<v>\"",
//   "bad trailer key \"<Name>\"".
// (Quoted texts escape unprintable bytes, see util/quoted_text.h.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/http/url.h"
#include "util/result.h"

namespace doz::http {

// The headers the reader keeps; all others are skipped.
enum class Header {
  Referer,
  Host,
  Connection,
  XForwardedFor,
  TrueClientIp,
  XRealIp,
  XRequestedWith,
  AcceptEncoding,
  AcceptLanguage,
  UserAgent,
  Accept,
  Cookie,
  ContentLength,
  TransferEncoding,
  Trailer,
  Upgrade,
};
inline constexpr size_t kHeaderCount = 16;

// The values of one header, in order of appearance.
struct HeaderValues {
  size_t count = 0;
  std::string_view first;
  std::vector<std::string_view> more;  // the second and later values (rarely any)

  std::string_view at(size_t i) const { return i == 0 ? first : more[i - 1]; }
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  int major = 0;
  int minor = 0;
  RequestUrl url;
  std::array<HeaderValues, kHeaderCount> headers;
  // The body's framing, as the checked framing headers give it: chunked, else
  // content_length bytes (0 without a Content-Length).
  bool chunked = false;
  uint64_t content_length = 0;
  // Bytes of the head read, its empty line included.
  size_t length = 0;

  const HeaderValues& operator[](Header h) const { return headers[static_cast<size_t>(h)]; }
  HeaderValues& operator[](Header h) { return headers[static_cast<size_t>(h)]; }

  // The request's host: the target's host for an absolute URL or CONNECT authority, else
  // the first Host header, else empty.
  std::string_view host() const;

  // Storage for folded header values.
  std::forward_list<std::string> folded;
};

// Reads the head at the start of `payload` into `head` (which must be freshly constructed).
// The views stay valid while `payload` and `head` live. Never reads outside `payload`.
util::Status readRequestHead(std::string_view payload, RequestHead& head);

// The same reading, for a caller that keeps one buffer for the texts of many failures: a
// failure's text (the Status's message above) is appended to `why`, which keeps what it
// held before, and its kind returned; nothing is returned, and `why` is left as it was, when
// the head was read. The text is written straight into `why` (only a CONNECT target that
// fails to parse makes a string of its own), so a buffer kept from call to call stops
// allocating once it has grown.
std::optional<util::ErrorKind> readRequestHead(std::string_view payload, RequestHead& head,
                                               std::string& why);

}  // namespace doz::http
