#include "util/url_mask.h"

namespace doz::util {

std::string maskURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                : authority_end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(url);

  std::string shown;
  shown.reserve(url.size() + kSecretMask.size());
  shown.append(url.substr(0, start + colon + 1));
  shown.append(kSecretMask);
  shown.append(url.substr(start + at));
  return shown;
}

std::string maskURLList(std::string_view urls) {
  std::string shown;
  shown.reserve(urls.size());
  for (;;) {
    const size_t comma = urls.find(',');
    std::string_view part = urls.substr(0, comma);
    // Blanks around a part are kept as they are, outside the URL.
    const size_t first = part.find_first_not_of(" \t");
    const size_t last = part.find_last_not_of(" \t");
    if (first == std::string_view::npos) {
      shown.append(part);
    } else {
      shown.append(part.substr(0, first));
      shown.append(maskURL(part.substr(first, last - first + 1)));
      shown.append(part.substr(last + 1));
    }
    if (comma == std::string_view::npos) break;
    shown.push_back(',');
    urls.remove_prefix(comma + 1);
  }
  return shown;
}

}  // namespace doz::util
