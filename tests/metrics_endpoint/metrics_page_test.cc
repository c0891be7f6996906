#include "metrics_endpoint/metrics_page.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/promtool.h"

namespace doz::metrics_endpoint {
namespace {

using pipeline::DropReason;
using pipeline::SinkKind;

const ProcessFigures kProcess{.cpu_seconds = 1.25,
                              .resident_bytes = 4096,
                              .virtual_bytes = 8192,
                              .start_time_seconds = 1734567890.5,
                              .open_fds = 7,
                              .max_fds = 1024};
const RunInfo kInfo{.version = "1.7.2", .source = "nginx tail", .sink = "nats"};

std::string render(const pipeline::Metrics& m) { return renderMetrics(m, kProcess, kInfo); }

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsPage, EveryFamilyHasHelpAndTypeAndPromtoolAcceptsIt) {
  pipeline::Metrics m;
  m.records.add(10);
  m.countDelivered(SinkKind::Nats);
  m.countDrop(DropReason::NatsUnavailable);
  const std::string text = render(m);

  std::set<std::string> helped, typed, sampled;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second, name;
    words >> first;
    if (first == "#") {
      words >> second >> name;
      (second == "HELP" ? helped : typed).insert(name);
    } else {
      sampled.insert(first.substr(0, first.find('{')));
    }
  }
  EXPECT_EQ(helped, typed);
  EXPECT_EQ(sampled, typed) << "every sample belongs to a family with HELP and TYPE";
  for (const char* family : {"dozorovudid_records_total",
                             "dozorovudid_records_delivered_total",
                             "dozorovudid_records_dropped_total",
                             "dozorovudid_nats_buffered_bytes",
                             "dozorovudid_nats_connected",
                             "dozorovudid_nats_reconnects_total",
                             "dozorovudid_stream_acknowledged_total",
                             "dozorovudid_stream_duplicates_total",
                             "dozorovudid_stream_resent_total",
                             "dozorovudid_stream_pending",
                             "dozorovudid_packets_total",
                             "dozorovudid_packets_kernel_dropped_total",
                             "dozorovudid_packets_interface_dropped_total",
                             "dozorovudid_parse_failures_total",
                             "dozorovudid_log_lines_total",
                             "dozorovudid_log_lines_unparsed_total",
                             "dozorovudid_log_rotations_total",
                             "dozorovudid_log_bytes_read_total",
                             "dozorovudid_reloads_total",
                             "dozorovudid_config_last_reload_success_timestamp_seconds",
                             "process_cpu_seconds_total",
                             "process_resident_memory_bytes",
                             "process_start_time_seconds",
                             "process_open_fds"}) {
    EXPECT_EQ(typed.count(family), 1u) << family;
  }

  if (!test::havePromtool()) GTEST_SKIP() << "promtool is not installed (package prometheus)";
  const test::RunResult check = test::promtoolCheck(text);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err << text;
}

TEST(MetricsPage, ShowsEveryCounterWithItsLabels) {
  pipeline::Metrics m;
  m.records.add(7);
  m.countDelivered(SinkKind::Rpc);
  m.dropped[static_cast<size_t>(DropReason::RpcQueueFull)].add(3);
  m.dropped[static_cast<size_t>(DropReason::LogServiceError)].add(2);
  m.nats_connected.set(1);
  m.nats_reconnects.add(4);
  m.nats_buffered_bytes.set(512);
  m.stream_acknowledged.add(40);
  m.stream_duplicates.add(3);
  m.stream_resent.add(8);
  m.stream_pending.set(12);
  m.dropped[static_cast<size_t>(DropReason::StreamWindowFull)].add(6);
  m.packets.add(100);
  m.packets_kernel_dropped.add(6);
  m.packets_interface_dropped.add(5);
  m.parse_failures[static_cast<size_t>(pipeline::ParseFailure::HttpHeader)].add(9);
  m.log_lines.add(11);
  m.log_lines_unparsed.add(1);
  m.log_rotations.add(2);
  m.log_bytes_read.add(1234);
  m.source_running.set(1);
  m.reloads_ok.add(2);
  m.reloads_failed.add(5);
  m.config_loaded_seconds.set(1734567999);
  const std::string text = render(m);
  for (const char* line : {
           "dozorovudid_records_total 7",
           "dozorovudid_records_delivered_total{sink=\"nats\"} 0",
           "dozorovudid_records_delivered_total{sink=\"rpc\"} 1",
           "dozorovudid_records_delivered_total{sink=\"log_service\"} 0",
           "dozorovudid_records_dropped_total{reason=\"nats_unavailable\"} 0",
           "dozorovudid_records_dropped_total{reason=\"publish_error\"} 0",
           "dozorovudid_records_dropped_total{reason=\"rpc_queue_full\"} 3",
           "dozorovudid_records_dropped_total{reason=\"rpc_error\"} 0",
           "dozorovudid_records_dropped_total{reason=\"log_service_error\"} 2",
           "dozorovudid_records_dropped_total{reason=\"not_drained\"} 0",
           "dozorovudid_nats_connected 1",
           "dozorovudid_nats_reconnects_total 4",
           "dozorovudid_nats_buffered_bytes 512",
           "dozorovudid_records_delivered_total{sink=\"jetstream\"} 0",
           "dozorovudid_records_dropped_total{reason=\"stream_window_full\"} 6",
           "dozorovudid_stream_acknowledged_total 40",
           "dozorovudid_stream_duplicates_total 3",
           "dozorovudid_stream_resent_total 8",
           "dozorovudid_stream_pending 12",
           "dozorovudid_packets_total 100",
           "dozorovudid_packets_kernel_dropped_total 6",
           "dozorovudid_packets_interface_dropped_total 5",
           "dozorovudid_parse_failures_total{reason=\"too_small\"} 0",
           "dozorovudid_parse_failures_total{reason=\"http_header\"} 9",
           "dozorovudid_parse_failures_total{reason=\"ajp13_request\"} 0",
           "dozorovudid_log_lines_total 11",
           "dozorovudid_log_lines_unparsed_total 1",
           "dozorovudid_log_rotations_total 2",
           "dozorovudid_log_bytes_read_total 1234",
           "dozorovudid_source_running 1",
           "dozorovudid_reloads_total{result=\"ok\"} 2",
           "dozorovudid_reloads_total{result=\"failed\"} 5",
           "dozorovudid_config_last_reload_success_timestamp_seconds 1734567999",
           "dozorovudid_info{version=\"1.7.2\",source=\"nginx tail\",sink=\"nats\"} 1",
           "process_cpu_seconds_total 1.25",
           "process_resident_memory_bytes 4096",
           "process_start_time_seconds 1734567890.5",
           "process_open_fds 7",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
}

TEST(MetricsPage, LeavesOutProcessFiguresThatCouldNotBeRead) {
  const std::string text = renderMetrics(pipeline::Metrics{}, ProcessFigures{}, kInfo);
  EXPECT_NE(text.find("process_cpu_seconds_total 0\n"), std::string::npos);
  EXPECT_EQ(text.find("process_open_fds"), std::string::npos);
  EXPECT_EQ(text.find("process_resident_memory_bytes"), std::string::npos);
}

TEST(Health, FirstFailingConditionIsTheReason) {
  struct Case {
    const char* name;
    int64_t running, capture_open, file_missing;
    const char* sink_reason;
    HealthWatch watch;
    const char* reason;
  };
  const Case cases[] = {
      {"all well", 1, 0, 0, "", {}, ""},
      {"source not started or ended", 0, 1, 0, "", {}, "source is not running"},
      {"source down wins over the sink",
       0,
       1,
       0,
       "NATS is reconnecting",
       {},
       "source is not running"},
      {"sink's own reason", 1, 0, 0, "NATS is reconnecting", {}, "NATS is reconnecting"},
      {"capture closed while watched",
       1,
       0,
       0,
       "",
       {.capture = true},
       "capture handle is not open"},
      {"capture open while watched", 1, 1, 0, "", {.capture = true}, ""},
      {"capture closed but not watched", 1, 0, 0, "", {}, ""},
      {"followed file missing", 1, 0, 1, "", {.followed_file = true}, "followed file is missing"},
      {"missing file not watched", 1, 0, 1, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline::Metrics m;
    m.source_running.set(c.running);
    m.capture_open.set(c.capture_open);
    m.log_file_missing.set(c.file_missing);
    EXPECT_EQ(unhealthyReason(m, c.sink_reason, c.watch), c.reason);
  }
}

}  // namespace
}  // namespace doz::metrics_endpoint
