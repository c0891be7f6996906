// The one request source of a run, chosen by a fixed order of precedence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/source_context.h"
#include "util/result.h"

namespace doz::app {

// Which source the settings select, in order: request list, Apache replay, nginx replay,
// Apache tail, capture file, live capture, nginx tail (only with a format); None when
// nothing applies.
enum class SourceKind {
  RequestList,
  ApacheReplay,
  NginxReplay,
  ApacheFollow,
  PcapFile,
  Live,
  NginxFollow,
  None
};

SourceKind chooseSource(const settings::Config& config);
std::string_view sourceName(SourceKind kind);

// What the settings ask for that their run will not do, one line each (without a line
// break), for the log at the start of a run and for -check:
//   - more than one source set (a source counts as set by its option alone: -nginx-log
//     without -nginx-format too, -live when true); only the first runs:
//       2 sources are set (-apache-log, -nginx-log) but a run reads only one: -apache-log,
//       the first set in the order -requests, -apache-replay, -nginx-replay, -apache-log,
//       -pcap-file, -live, -nginx-log
//   - an nginx replay that runs without -nginx-format, so that no line becomes a record,
//     and an nginx log that is not followed for want of it (missingNginxFormat).
// Empty when there is nothing to say. Pure.
std::vector<std::string> sourceWarnings(const settings::Config& config);

// The words for an nginx log whose format is not given: `option` is the source's option,
// `outcome` what follows from it. They name -nginx-format and give nginx's combined format
// to copy:
//   -nginx-replay is set but -nginx-format is not, so no line of the log becomes a record:
//   give the log_format nginx writes the log with, for nginx's combined -nginx-format
//   '$remote_addr - ... "$http_user_agent"' (or -nginx-format combined)
std::string missingNginxFormat(std::string_view option, std::string_view outcome);

// Runs the chosen source on the calling thread until it ends. The live source first writes
// "live capture (<interface>, <filter>) to <nats url>" on standard output, the URL's
// passwords masked.
util::Status runSource(SourceKind kind, const pipeline::SourceContext& context);

}  // namespace doz::app
