#include "util/os_error.h"

#include <cstring>

namespace doz::util {

std::string systemErrorText(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  return ::strerror_r(err, buffer, sizeof buffer);
}

std::string errnoText(int err) {
  std::string text = systemErrorText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error pathError(std::string_view path, std::string_view why, ErrorKind kind) {
  std::string message;
  message.reserve(path.size() + why.size() + 2);
  message.append(path).append(": ").append(why);
  return makeError(std::move(message), kind);
}

Error pathError(std::string_view op, std::string_view path, int err, ErrorKind kind) {
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return makeError(std::move(message), kind);
}

}  // namespace doz::util
