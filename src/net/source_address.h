// Which client address a captured request is attributed to.
//
// The packet path calls this after the extractor has filled the record:
//  1. Only when `use_x_forwarded_as_source` is set and `x_forwarded_for` is not empty:
//     - a value with a comma is split at every comma (empty items kept); the items are tried
//       from last to first, each with surrounding white space removed, and the first that
//       parses as an address and is not private becomes `source` (trimmed). If none
//       qualifies, `source` is unchanged.
//     - a single value is trimmed and checked; unless it is a private address, `source`
//       becomes the whole value as received (untrimmed). A value that is not an address at
//       all (e.g. "none" or "1.2.3.4:80") therefore becomes the source unchanged.
//  2. Then, whatever step 1 did: when `source` equals `ip_src` byte for byte and `x_real_ip`
//     is not empty, `source` becomes `x_real_ip`.
// White space is the Unicode white space of util::trimSpace (ASCII blanks, tabs, line ends,
// NBSP, ...).
// Pure; thread-safe as long as `checker` is not being built.
#pragma once

#include <string>
#include <string_view>

#include "net/ip_checker.h"

namespace doz::net {

struct SourceHeaders {
  std::string_view ip_src;           // the packet's source address, text form
  std::string_view x_forwarded_for;  // for HTTP: True-Client-Ip when present, else X-Forwarded-For
  std::string_view x_real_ip;
};

void attributeSource(const IP& checker, bool use_x_forwarded_as_source,
                     const SourceHeaders& headers, std::string& source);

}  // namespace doz::net
