#include "metrics_endpoint/request_head.h"

#include <algorithm>

namespace doz::metrics_endpoint {
namespace {

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A byte that may appear in a request target: anything but controls and space.
bool isTargetChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request line without its line end: method and target, or false when malformed.
bool parseRequestLine(std::string_view line, RequestHead& head) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  return std::all_of(head.method.begin(), head.method.end(), isTokenChar) &&
         std::all_of(head.target.begin(), head.target.end(), isTargetChar) && version.size() == 8 &&
         version.starts_with("HTTP/1.") && version[7] >= '0' && version[7] <= '9';
}

}  // namespace

util::Result<RequestHead> parseRequestHead(std::string_view bytes) {
  RequestHead head;
  size_t pos = 0;
  for (bool first = true;; first = false) {
    const size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) {
      return util::makeError("incomplete request head", util::ErrorKind::Incomplete);
    }
    std::string_view line = bytes.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = lf + 1;
    if (first) {
      if (!parseRequestLine(line, head)) return util::makeError("malformed request line");
    } else if (line.empty()) {
      head.size = pos;
      return head;
    }
  }
}

std::string requestPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    const int high = target[i] == '%' && i + 2 < target.size() ? hexValue(target[i + 1]) : -1;
    const int low = high >= 0 ? hexValue(target[i + 2]) : -1;
    if (low >= 0) {
      path.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      path.push_back(target[i]);
    }
  }
  return path;
}

}  // namespace doz::metrics_endpoint
