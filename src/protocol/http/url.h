// The request target of an HTTP/1.x request line, parsed and written back.
//
// Accepted targets (RFC 3986 terms; "#" is an ordinary character, not a fragment start):
//   target     = "*" / origin / absolute
//   origin     = path-abs [ "?" query ]                 ; path-abs starts with "/"
//   absolute   = scheme ":" hier [ "?" query ]
//   scheme     = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
//   hier       = "//" authority [ path-abs ] / path-abs / opaque (not starting with "/")
//   authority  = [ userinfo "@" ] host [ ":" *DIGIT ]   ; host may be "[" ip-literal "]"
// No byte may be a control character (below 0x20, or 0x7f). A "%" must start two hex
// digits; in a host it may escape only bytes >= 0x80 (and "%25").
// Error texts (the bare cause, without the "parse ..." wrapper added by the caller):
//   "net/url: invalid control character in URL", "empty url", "missing protocol scheme",
//   "invalid URI for request", "invalid URL escape \"%zz\"", "missing ']' in host",
//   "invalid port \":x\" after host", "invalid character \"{\" in host name",
//   "net/url: invalid userinfo".
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::http {

struct RequestUrl {
  // The views point into the parsed text.
  std::string_view scheme;       // as received; empty when the target has none
  std::string_view opaque;       // scheme ":" opaque targets (e.g. "mailto:x")
  std::string_view path;         // as received (still escaped)
  std::string_view query;        // after the first "?", as received
  bool has_authority = false;    // "//" authority present
  bool omit_host = false;        // scheme ":" path-abs, without "//"
  bool force_query = false;      // a "?" with nothing after it
  bool path_as_received = true;  // the path needs no re-escaping
  bool star = false;             // the target "*"

  // The host with its port, unescaped (a "%C3%BC" in the target is two raw bytes here).
  std::string_view host() const { return host_decoded_ ? decoded_host_ : raw_host_; }

  std::string_view raw_host_;
  std::string decoded_host_;
  bool host_decoded_ = false;
};

// Parses a request target. With `authority_only` (a CONNECT target that does not start with
// "/") the text is read as "http://" + target and the scheme then dropped. On failure the
// error (kind Invalid) carries the cause only.
util::Status parseRequestTarget(std::string_view target, bool authority_only, RequestUrl& url);

// Appends the re-serialised form: [scheme ":"] ["//" host] path ["?" query], with the scheme
// in lower case, the host's bytes >= 0x80 and "%" escaped, and the path as received when it
// is made only of characters a path may hold raw (unreserved, sub-delims, ":", "@", "/",
// "[", "]" and escapes), else decoded and escaped again (upper-case hex). A user name and
// password in the target are never written.
void appendUrl(std::string& out, const RequestUrl& url);

}  // namespace doz::http
