// The one request source of a run, chosen by a fixed order of precedence.
#pragma once

#include <string_view>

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
  ApacheTail,
  PcapFile,
  Live,
  NginxTail,
  None
};

SourceKind chooseSource(const settings::Config& config);
std::string_view sourceName(SourceKind kind);

// Runs the chosen source on the calling thread until it ends. The live source first writes
// "live capture (<interface>, <filter>) to <nats url>" on standard output, the URL's
// passwords masked.
util::Status runSource(SourceKind kind, const pipeline::SourceContext& context);

}  // namespace doz::app
