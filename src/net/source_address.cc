#include "net/source_address.h"

#include <optional>

#include "util/trim.h"

namespace doz::net {

void attributeSource(const IP& checker, bool use_x_forwarded_as_source,
                     const SourceHeaders& headers, std::string& source) {
  const std::string_view forwarded = headers.x_forwarded_for;
  if (use_x_forwarded_as_source && !forwarded.empty()) {
    if (forwarded.find(',') != std::string_view::npos) {
      // The rightmost public address wins: it was added by the proxy nearest to us.
      size_t end = forwarded.size();
      while (true) {
        const size_t comma = end == 0 ? std::string_view::npos : forwarded.rfind(',', end - 1);
        const size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
        const std::string_view item = util::trimSpace(forwarded.substr(begin, end - begin));
        if (const std::optional<Address> address = parseAddress(item);
            address && !checker.IsPrivate(*address)) {
          source.assign(item);
          break;
        }
        if (comma == std::string_view::npos) break;
        end = comma;
      }
    } else if (!checker.IsPrivate(util::trimSpace(forwarded))) {
      source.assign(forwarded);
    }
  }
  if (!headers.x_real_ip.empty() && source == headers.ip_src) {
    source.assign(headers.x_real_ip);
  }
}

}  // namespace doz::net
