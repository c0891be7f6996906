#include "protocol/ajp13/method.h"

#include <array>

namespace doz::ajp13 {
namespace {

// Index = code; the names of 17 and 26 carry no hyphen.
constexpr std::array<std::string_view, 28> kMethodNames = {
    "UNKNOWN",    "OPTIONS",     "GET",
    "HEAD",       "POST",        "PUT",
    "DELETE",     "TRACE",       "PROPFIND",
    "PROPPATCH",  "MKCOL",       "COPY",
    "MOVE",       "LOCK",        "UNLOCK",
    "ACL",        "REPORT",      "VERSIONCONTROL",
    "CHECKIN",    "CHECKOUT",    "UNCHECKOUT",
    "SEARCH",     "MKWORKSPACE", "UPDATE",
    "LABEL",      "MERGE",       "BASELINECONTROL",
    "MKACTIVITY",
};

}  // namespace

std::string_view HTTPMethod::String() const {
  return code < kMethodNames.size() ? kMethodNames[code] : kMethodNames[0];
}

}  // namespace doz::ajp13
