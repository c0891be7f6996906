// What the endpoint answers: the exposition text of the process's counters and figures, and
// the health verdict.
#pragma once

#include <string>
#include <string_view>

#include "metrics_endpoint/process_figures.h"
#include "pipeline/metrics.h"

namespace doz::metrics_endpoint {

// Constant facts of the run, shown as the labels of dozorovudid_info. None is a secret.
struct RunInfo {
  std::string version;
  std::string source;  // e.g. "nginx tail"
  std::string sink;    // the sink kind's label
};

// Which parts of the run the health check watches besides the source and the sink.
struct HealthWatch {
  bool capture = false;        // a live capture: its handle must be open
  bool followed_file = false;  // a followed log: the file must exist
};

// Every family, with HELP and TYPE, in a fixed order. Reads the counters once each (relaxed),
// so a scrape never waits for a writer.
std::string renderMetrics(const pipeline::Metrics& m, const ProcessFigures& process,
                          const RunInfo& info);

// Empty while the source runs and the sink can take records, else the first reason it
// cannot: "source is not running", the sink's own reason (`sink_reason`, e.g. "NATS is
// reconnecting"), "capture handle is not open", "followed file is missing".
std::string unhealthyReason(const pipeline::Metrics& m, std::string_view sink_reason,
                            HealthWatch watch);

}  // namespace doz::metrics_endpoint
