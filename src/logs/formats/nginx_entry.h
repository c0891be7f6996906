// One parsed nginx access-log line (NginxFields) and its mapping to the request record.
//
// Pure functions over the fields of one line: they write no log line and no trace; the
// source that reads the lines does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "logs/formats/nginx_format.h"
#include "record/request.h"
#include "util/result.h"

namespace doz::logs {

struct NginxAddressAndTime {
  std::string_view address;  // view into the line
  int64_t logged_unix_nanos = 0;
};

// The client address and the logged time: the first comma-separated item of a non-empty
// $http_x_forwarded_for, else $remote_addr; $time_local read as an access time. Errors (kind
// Invalid; the caller logs them and drops the line): the field error for remote_addr or
// time_local, "remote is empty: ignoring request.", or the time-parse error.
util::Result<NginxAddressAndTime> nginxAddressAndTime(const NginxFields& fields);

// The whole $http_x_forwarded_for text that nginxAddressAndTime takes the address from: set
// when the format has $remote_addr and the forwarded-for text is neither empty nor "-" (nginx
// writes "-" for a request without the header), whether or not the rest of the line then
// converts. For the trace line "Using XFF: <text>".
std::optional<std::string_view> nginxForwardedFor(const NginxFields& fields);

// Fills `request` (a new, empty record) from a parsed line: Url, Method and Protocol from
// $request, IpSrc = Origin = Source = `address`, Host = `host_name` or "[not available]",
// Referer and UserAgent (empty when the format lacks them), CreatedAt = `created_at`. Errors
// (kind Invalid; `request` is then unspecified): the field error for request, or "reqData is
// too short: 0 instead of 4\n" when $request is not a request line. (An out-parameter: the
// record is filled where it is then handed over, without moving its two dozen fields on
// every line.)
util::Status nginxRequestFromFields(const NginxFields& fields, std::string_view address,
                                    int64_t created_at, std::string_view host_name,
                                    record::Request& request);

}  // namespace doz::logs
