#include "logs/formats/nginx_entry.h"

#include <string>

#include "logs/formats/access_time.h"

namespace doz::logs {

std::optional<std::string_view> nginxForwardedFor(const NginxFields& fields) {
  const NginxPattern::Known& known = fields.pattern().known();
  if (!fields.at(known.remote_addr)) return std::nullopt;
  const auto xff = fields.at(known.http_x_forwarded_for);
  if (!xff || xff->empty() || *xff == "-") return std::nullopt;
  return xff;
}

util::Result<NginxAddressAndTime> nginxAddressAndTime(const NginxFields& fields) {
  const NginxPattern::Known& known = fields.pattern().known();
  auto remote = fields.read(known.remote_addr, "remote_addr");
  if (!remote) return remote.error();
  std::string_view client = *remote;
  if (const auto xff = nginxForwardedFor(fields)) client = *xff;
  if (client.empty()) return util::makeError("remote is empty: ignoring request.");
  client = client.substr(0, client.find(','));
  auto text = fields.read(known.time_local, "time_local");
  if (!text) return text.error();
  if (fields.time_text_.empty() || *text != fields.time_text_) {
    auto time = parseAccessTime(*text);
    if (!time) return time.error();
    fields.time_text_.assign(*text);
    fields.time_nanos_ = time->unix_nanos;
  }
  return NginxAddressAndTime{client, fields.time_nanos_};
}

util::Status nginxRequestFromFields(const NginxFields& fields, std::string_view address,
                                    int64_t created_at, std::string_view host_name,
                                    record::Request& r) {
  const NginxPattern::Known& known = fields.pattern().known();
  auto request = fields.read(known.request, "request");
  if (!request) return request.error();
  const auto parts = matchRequestLine(*request);
  if (!parts) return util::makeError("reqData is too short: 0 instead of 4\n");
  record::setText(r.Url, parts->target);
  record::setText(r.Method, parts->method);
  record::setText(r.Protocol, parts->protocol);
  record::setText(r.IpSrc, address);
  record::setText(r.Origin, address);
  record::setText(r.Source, address);
  if (host_name.empty()) {
    record::setText(r.Host, "[not available]");
  } else {
    record::setText(r.Host, host_name);
  }
  if (auto v = fields.at(known.http_referer)) record::setText(r.Referer, *v);
  if (auto v = fields.at(known.http_user_agent)) record::setText(r.UserAgent, *v);
  r.CreatedAt = created_at;
  return util::Status::ok();
}

}  // namespace doz::logs
