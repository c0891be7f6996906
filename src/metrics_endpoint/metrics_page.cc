#include "metrics_endpoint/metrics_page.h"

#include <cstddef>

#include "metrics_endpoint/exposition.h"

namespace doz::metrics_endpoint {
namespace {

using pipeline::DropReason;
using pipeline::ParseFailure;
using pipeline::SinkKind;

constexpr MetricType kCounter = MetricType::Counter;
constexpr MetricType kGauge = MetricType::Gauge;

}  // namespace

std::string renderMetrics(const pipeline::Metrics& m, const ProcessFigures& process,
                          const RunInfo& info) {
  ExpositionWriter w;
  w.family("dozorovudid_info", "The running program: version, request source and sink.", kGauge);
  w.sample(int64_t{1}, {{"version", info.version}, {"source", info.source}, {"sink", info.sink}});
  w.single("dozorovudid_source_running", "1 while the request source runs, else 0.", kGauge,
           m.source_running.get());

  w.family("dozorovudid_reloads_total",
           "Reloads of the configuration file on SIGHUP: ok (the new settings run) or failed "
           "(the file did not pass the check or its settings did not start; the running ones "
           "were kept).",
           kCounter);
  w.sample(m.reloads_ok.get(), {{"result", "ok"}});
  w.sample(m.reloads_failed.get(), {{"result", "failed"}});
  w.single("dozorovudid_config_last_reload_success_timestamp_seconds",
           "When the settings that run now were loaded: the start, or the last reload that was "
           "taken (seconds since the Unix epoch).",
           kGauge, m.config_loaded_seconds.get());

  w.single("dozorovudid_records_total", "Records built by the source and handed to the sink.",
           kCounter, m.records.get());
  w.family("dozorovudid_records_delivered_total",
           "Records the sink accepted: published to the NATS client (including what it still "
           "buffers), delivered by an RPC call, or answered 2xx by the log service.",
           kCounter);
  for (size_t k = 0; k < static_cast<size_t>(SinkKind::Count); ++k) {
    w.sample(m.delivered[k].get(), {{"sink", pipeline::sinkKindLabel(static_cast<SinkKind>(k))}});
  }
  w.family("dozorovudid_records_dropped_total",
           "Records that did not reach the sink, by reason. At rest records_total equals "
           "delivered plus dropped.",
           kCounter);
  for (size_t r = 0; r < static_cast<size_t>(DropReason::Count); ++r) {
    w.sample(m.dropped[r].get(),
             {{"reason", pipeline::dropReasonLabel(static_cast<DropReason>(r))}});
  }

  w.single("dozorovudid_nats_connected",
           "1 while the NATS client is connected, 0 while it is not (also while it reconnects).",
           kGauge, m.nats_connected.get());
  w.single("dozorovudid_nats_reconnects_total",
           "Times the NATS connection was made again, by the client or by the program.", kCounter,
           m.nats_reconnects.get());
  w.single("dozorovudid_nats_buffered_bytes",
           "Outgoing bytes the NATS client holds: its write buffer, or while it reconnects the "
           "payload bytes it took since the connection was lost.",
           kGauge, m.nats_buffered_bytes.get());

  w.single("dozorovudid_stream_acknowledged_total",
           "Records the JetStream stream acknowledged (-nats-stream), duplicates included.",
           kCounter, m.stream_acknowledged.get());
  w.single("dozorovudid_stream_duplicates_total",
           "Acknowledged records the stream already held (sent again, dropped by the stream).",
           kCounter, m.stream_duplicates.get());
  w.single("dozorovudid_stream_resent_total",
           "Publishes made again after a failed, late or lost acknowledgement.", kCounter,
           m.stream_resent.get());
  w.single("dozorovudid_stream_pending",
           "Records published to the stream and not acknowledged yet.", kGauge,
           m.stream_pending.get());

  w.single("dozorovudid_capture_open", "1 while a live capture handle is open, else 0.", kGauge,
           m.capture_open.get());
  w.single("dozorovudid_packets_total", "Frames read from the capture handles.", kCounter,
           m.packets.get());
  w.single("dozorovudid_packets_kernel_dropped_total",
           "Frames the kernel's capture buffer dropped (pcap_stats), over every handle of the "
           "run.",
           kCounter, m.packets_kernel_dropped.get());
  w.single("dozorovudid_packets_interface_dropped_total",
           "Frames the network interface dropped (pcap_stats, promiscuous captures only), over "
           "every handle of the run.",
           kCounter, m.packets_interface_dropped.get());
  w.family("dozorovudid_capture_frames_total",
           "Frames read from the capture handles, by what became of them; each frame read "
           "counts under exactly one outcome, so the outcomes add up to "
           "dozorovudid_packets_total.",
           kCounter);
  for (size_t o = 0; o < pipeline::kFrameOutcomes; ++o) {
    w.sample(m.frames[o].get(),
             {{"outcome", pipeline::frameOutcomeLabel(static_cast<pipeline::FrameOutcome>(o))}});
  }
  w.family("dozorovudid_parse_failures_total",
           "Captured segments with data that became no record, by reason.", kCounter);
  for (size_t f = 0; f < static_cast<size_t>(ParseFailure::Count); ++f) {
    w.sample(m.parse_failures[f].get(),
             {{"reason", pipeline::parseFailureLabel(static_cast<ParseFailure>(f))}});
  }

  w.single("dozorovudid_reassembly_segments_total",
           "TCP segments with data read by the stream reassembly (-reassemble).", kCounter,
           m.reassembly_segments.get());
  w.single("dozorovudid_reassembly_requests_total",
           "Request heads the stream reassembly turned into records.", kCounter,
           m.reassembly_requests.get());
  w.single("dozorovudid_reassembly_duplicate_bytes_total",
           "Stream bytes captured again (re-sent segments, overlaps), read once.", kCounter,
           m.reassembly_duplicate_bytes.get());
  w.single("dozorovudid_reassembly_gaps_total",
           "Missing stream ranges given up: not filled in time, past a bound, or cut off by "
           "the snapshot length.",
           kCounter, m.reassembly_gaps.get());
  w.single("dozorovudid_reassembly_gap_bytes_total", "Bytes of the missing ranges given up.",
           kCounter, m.reassembly_gap_bytes.get());
  w.family("dozorovudid_reassembly_heads_dropped_total",
           "Request heads that became no record, by reason.", kCounter);
  for (size_t d = 0; d < static_cast<size_t>(pipeline::HeadDrop::Count); ++d) {
    w.sample(m.reassembly_heads_dropped[d].get(),
             {{"reason", pipeline::headDropLabel(static_cast<pipeline::HeadDrop>(d))}});
  }
  w.single("dozorovudid_reassembly_flows", "TCP flows the stream reassembly follows now.", kGauge,
           m.reassembly_flows.get());

  w.single("dozorovudid_log_lines_total", "Lines read from the access log.", kCounter,
           m.log_lines.get());
  w.single("dozorovudid_log_lines_unparsed_total",
           "Access-log lines that became no record (malformed or not in the layout).", kCounter,
           m.log_lines_unparsed.get());
  w.single("dozorovudid_log_rotations_total",
           "Times the followed log was rotated: moved away, removed, replaced or truncated.",
           kCounter, m.log_rotations.get());
  w.single("dozorovudid_log_bytes_read_total", "Bytes read from the access log.", kCounter,
           m.log_bytes_read.get());
  w.single("dozorovudid_log_file_missing", "1 while the followed log file does not exist.", kGauge,
           m.log_file_missing.get());

  w.single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
           kCounter, process.cpu_seconds);
  if (process.resident_bytes) {
    w.single("process_resident_memory_bytes", "Resident memory size in bytes.", kGauge,
             *process.resident_bytes);
  }
  if (process.virtual_bytes) {
    w.single("process_virtual_memory_bytes", "Virtual memory size in bytes.", kGauge,
             *process.virtual_bytes);
  }
  if (process.start_time_seconds) {
    w.single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             kGauge, *process.start_time_seconds);
  }
  if (process.open_fds) {
    w.single("process_open_fds", "Number of open file descriptors.", kGauge, *process.open_fds);
  }
  if (process.max_fds) {
    w.single("process_max_fds", "Maximum number of open file descriptors.", kGauge,
             *process.max_fds);
  }
  return w.text();
}

std::string unhealthyReason(const pipeline::Metrics& m, std::string_view sink_reason,
                            HealthWatch watch) {
  if (m.source_running.get() == 0) return "source is not running";
  if (!sink_reason.empty()) return std::string(sink_reason);
  if (watch.capture && m.capture_open.get() == 0) return "capture handle is not open";
  if (watch.followed_file && m.log_file_missing.get() != 0) return "followed file is missing";
  return {};
}

}  // namespace doz::metrics_endpoint
