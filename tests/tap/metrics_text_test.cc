#include "metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "top_view.h"

namespace doz::tap {
namespace {

// Parses an exact-size heap copy, so that AddressSanitizer sees any read past the end.
util::Result<std::vector<Sample>> parseCopy(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  return parseExposition(std::string_view(copy.get(), text.size()));
}

TEST(MetricsText, ReadsSamplesLabelsAndValues) {
  const std::string text =
      "# HELP a_total Things.\n"
      "# TYPE a_total counter\n"
      "a_total 12\n"
      "b{x=\"1\",y=\"say \\\"hi\\\"\\n\\\\\"} 2.5\n"
      "  c{ x = \"v\" , } +Inf 1700000000000\n"
      "\n"
      "d NaN\n"
      "e -Inf";
  auto samples = parseCopy(text);
  ASSERT_TRUE(samples.isOk()) << samples.message();
  ASSERT_EQ(samples->size(), 5u);
  EXPECT_EQ((*samples)[0].name, "a_total");
  EXPECT_EQ((*samples)[0].value, 12);
  ASSERT_EQ((*samples)[1].labels.size(), 2u);
  EXPECT_EQ((*samples)[1].labels[1].first, "y");
  EXPECT_EQ((*samples)[1].labels[1].second, "say \"hi\"\n\\");
  EXPECT_EQ((*samples)[1].value, 2.5);
  EXPECT_TRUE(std::isinf((*samples)[2].value));
  EXPECT_EQ((*samples)[2].labels[0].second, "v");
  EXPECT_TRUE(std::isnan((*samples)[3].value));
  EXPECT_TRUE(std::isinf((*samples)[4].value) && (*samples)[4].value < 0);
}

TEST(MetricsText, MalformedLinesAreErrorsWithTheirNumber) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"name starting with a digit", "1abc 2\n", "line 1: invalid metric name"},
      {"no value", "abc\n", "line 1: invalid value"},
      {"value not a number", "abc 1x\n", "line 1: invalid value"},
      {"unterminated label value", "a{x=\"1} 2\n", "line 1: invalid or unterminated label value"},
      {"label value cut at a backslash", "a{x=\"\\", "line 1: invalid or unterminated label value"},
      {"unknown escape", "a{x=\"\\t\"} 1\n", "line 1: invalid or unterminated label value"},
      {"missing equals", "a{x\"1\"} 1\n", "line 1: expected '=' after label name"},
      {"unquoted label value", "a{x=1} 1\n", "line 1: expected '\"' to start a label value"},
      {"missing comma", "a{x=\"1\" y=\"2\"} 1\n", "line 1: expected ',' or '}' after label value"},
      {"label set cut", "a{x=\"1\"", "line 1: expected ',' or '}' after label value"},
      {"bad label name", "a{=\"1\"} 1\n", "line 1: invalid label name"},
      {"bad timestamp", "a 1 12x\n", "line 1: invalid timestamp"},
      {"text after timestamp", "a 1 12 more\n", "line 1: unexpected text after the sample"},
      {"error on a later line", "# c\na 1\nb\n", "line 3: invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = parseCopy(c.text);
    ASSERT_FALSE(samples.isOk());
    EXPECT_EQ(samples.message(), c.error);
  }
}

TEST(MetricsText, ScrapeLooksUpByNameAndLabel) {
  auto samples = parseCopy("r_total{reason=\"a\"} 1\nr_total{reason=\"b\"} 2\ng 5\n");
  ASSERT_TRUE(samples.isOk());
  const Scrape s(std::move(*samples));
  EXPECT_EQ(s.value("g"), 5);
  EXPECT_EQ(s.value("r_total", "reason", "b"), 2);
  EXPECT_EQ(s.value("r_total"), 1) << "the first sample without a label asked for";
  EXPECT_FALSE(s.value("r_total", "reason", "c").has_value());
  EXPECT_FALSE(s.value("missing").has_value());
  EXPECT_EQ(s.labelValues("r_total", "reason"), (std::vector<std::string>{"a", "b"}));
}

Scrape scrapeOf(const std::string& text) {
  auto samples = parseExposition(text);
  EXPECT_TRUE(samples.isOk()) << samples.message();
  return Scrape(samples ? std::move(*samples) : std::vector<Sample>{});
}

TEST(TopView, ShowsTotalsAndRatesSinceTheLastScreen) {
  const Scrape before = scrapeOf(
      "dozorovudid_records_total 100\n"
      "dozorovudid_records_delivered_total{sink=\"nats\"} 90\n"
      "dozorovudid_records_delivered_total{sink=\"rpc\"} 0\n"
      "dozorovudid_records_dropped_total{reason=\"nats_unavailable\"} 10\n"
      "dozorovudid_records_dropped_total{reason=\"rpc_error\"} 0\n"
      "dozorovudid_nats_buffered_bytes 2048\n");
  const Scrape now = scrapeOf(
      "dozorovudid_records_total 300\n"
      "dozorovudid_records_delivered_total{sink=\"nats\"} 250\n"
      "dozorovudid_records_delivered_total{sink=\"rpc\"} 0\n"
      "dozorovudid_records_dropped_total{reason=\"nats_unavailable\"} 50\n"
      "dozorovudid_records_dropped_total{reason=\"rpc_error\"} 0\n"
      "dozorovudid_nats_buffered_bytes 2048\n");
  const std::string screen =
      renderTop("http://127.0.0.1:9100", now, &before, 2.0, {503, "NATS is reconnecting"});
  EXPECT_NE(screen.find("health: 503 NATS is reconnecting"), std::string::npos) << screen;
  const auto row = [&](const std::string& text) { return screen.find(text) != std::string::npos; };
  EXPECT_TRUE(row("built                                     300        100.0\n")) << screen;
  EXPECT_TRUE(row("nats                                      250         80.0\n")) << screen;
  EXPECT_TRUE(row("nats_unavailable                           50         20.0\n")) << screen;
  EXPECT_FALSE(row("rpc_error")) << "a reason that never dropped is left out\n" << screen;
  EXPECT_FALSE(row(" rpc ")) << screen;
  EXPECT_TRUE(row("2.0 KiB")) << screen;
}

TEST(TopView, FirstScreenAndRestartedSensorHaveNoRates) {
  const Scrape now = scrapeOf("dozorovudid_records_total 5\n");
  const Scrape later = scrapeOf("dozorovudid_records_total 9\n");
  std::string first = renderTop("u", now, nullptr, 0, {200, "ok"});
  EXPECT_NE(first.find("built                                       5             \n"),
            std::string::npos)
      << first;
  std::string restarted = renderTop("u", now, &later, 1.0, {200, "ok"});
  EXPECT_NE(restarted.find("built                                       5             \n"),
            std::string::npos)
      << restarted;
  std::string unreachable = renderTop("u", Scrape(), nullptr, 0, {0, "connection refused"});
  EXPECT_NE(unreachable.find("health: unknown (connection refused)"), std::string::npos);
  EXPECT_NE(unreachable.find("no metrics"), std::string::npos);
}

// Whether `text` is on the screen, with every run of blanks taken as one blank.
bool shows(const std::string& screen, const std::string& text) {
  std::string squeezed;
  for (const char c : screen) {
    if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
  }
  return squeezed.find(text) != std::string::npos;
}

TEST(TopView, ShowsTheRowsOfTheSourceThatRuns) {
  const std::string capture_counters =
      "dozorovudid_capture_open 1\n"
      "dozorovudid_packets_total 40\n"
      "dozorovudid_log_lines_total 0\n"
      "dozorovudid_log_bytes_read_total 0\n";
  const std::string log_counters =
      "dozorovudid_capture_open 0\n"
      "dozorovudid_packets_total 0\n"
      "dozorovudid_log_lines_total 7\n"
      "dozorovudid_log_bytes_read_total 12897485\n";
  const struct {
    const char* name;
    std::string metrics;
    std::string header;
    bool capture_rows;
    bool log_rows;
  } cases[] = {
      {"named log source",
       "dozorovudid_info{version=\"1.4.0\",source=\"nginx tail\",sink=\"jetstream\"} 1\n" +
           log_counters,
       "source: nginx tail sink: jetstream\n", false, true},
      {"named capture source",
       "dozorovudid_info{version=\"1.4.0\",source=\"live capture\",sink=\"nats\"} 1\n" +
           capture_counters,
       "source: live capture sink: nats\n", true, false},
      {"request list reads neither",
       "dozorovudid_info{version=\"1.4.0\",source=\"request list\",sink=\"rpc\"} 1\n" +
           log_counters,
       "source: request list sink: rpc\n", false, false},
      {"log source known from its counters", log_counters,
       "source: access log (from its counters) sink: unknown\n", false, true},
      {"capture known from its counters", capture_counters,
       "source: capture (from its counters) sink: unknown\n", true, false},
      {"nothing moved yet", "dozorovudid_packets_total 0\ndozorovudid_log_bytes_read_total 0\n",
       "source: unknown sink: unknown\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string screen = renderTop("u", scrapeOf(c.metrics), nullptr, 0, {200, "ok"});
    EXPECT_TRUE(shows(screen, c.header)) << screen;
    EXPECT_EQ(shows(screen, "packets"), c.capture_rows) << screen;
    EXPECT_EQ(shows(screen, "bytes read"), c.log_rows) << screen;
  }
}

TEST(TopView, BytesReadShowInBinaryUnits) {
  const Scrape before =
      scrapeOf("dozorovudid_log_lines_total 1\ndozorovudid_log_bytes_read_total 10800333\n");
  const Scrape now =
      scrapeOf("dozorovudid_log_lines_total 2\ndozorovudid_log_bytes_read_total 12897485\n");
  const std::string screen = renderTop("u", now, &before, 2.0, {200, "ok"});
  EXPECT_TRUE(shows(screen, "bytes read 12.3 MiB 1.0 MiB/s\n")) << screen;
}

TEST(TopView, ReassemblyShowsOnceItsCountersMove) {
  const std::string quiet =
      "dozorovudid_info{version=\"1\",source=\"capture file\",sink=\"nats\"} 1\n"
      "dozorovudid_reassembly_segments_total 0\n"
      "dozorovudid_reassembly_heads_dropped_total{reason=\"head_too_large\"} 0\n"
      "dozorovudid_reassembly_flows 0\n";
  EXPECT_FALSE(shows(renderTop("u", scrapeOf(quiet), nullptr, 0, {200, "ok"}), "reassembly"));

  const std::string screen =
      renderTop("u",
                scrapeOf("dozorovudid_info{version=\"1\",source=\"capture file\",sink=\"nats\"} 1\n"
                         "dozorovudid_reassembly_segments_total 900\n"
                         "dozorovudid_reassembly_requests_total 300\n"
                         "dozorovudid_reassembly_duplicate_bytes_total 3072\n"
                         "dozorovudid_reassembly_gaps_total 2\n"
                         "dozorovudid_reassembly_gap_bytes_total 100\n"
                         "dozorovudid_reassembly_heads_dropped_total{reason=\"head_too_large\"} 0\n"
                         "dozorovudid_reassembly_heads_dropped_total{reason=\"parse_failed\"} 4\n"
                         "dozorovudid_reassembly_flows 17\n"),
                nullptr, 0, {200, "ok"});
  for (const char* row :
       {"reassembly segments 900 \n", " requests 300 \n", " duplicate bytes 3.0 KiB \n",
        " gaps 2 \n", " gap bytes 100 B \n", " flows 17 \n", "heads lost parse_failed 4 \n"}) {
    EXPECT_TRUE(shows(screen, row)) << row << "\n" << screen;
  }
  EXPECT_FALSE(shows(screen, "head_too_large")) << screen;
}

TEST(TopView, FrameLedgerShowsEveryOutcomeAndWhatIsNotCountedYet) {
  const std::string screen =
      renderTop("u",
                scrapeOf("dozorovudid_info{version=\"1\",source=\"capture file\",sink=\"nats\"} 1\n"
                         "dozorovudid_packets_total 100\n"
                         "dozorovudid_packets_kernel_dropped_total 7\n"
                         "dozorovudid_capture_frames_total{outcome=\"request\"} 50\n"
                         "dozorovudid_capture_frames_total{outcome=\"duplicate\"} 2\n"
                         "dozorovudid_capture_frames_total{outcome=\"unfinished\"} 1\n"
                         "dozorovudid_capture_frames_total{outcome=\"no_data\"} 40\n"
                         "dozorovudid_capture_frames_total{outcome=\"gap\"} 0\n"),
                nullptr, 0, {200, "ok"});
  for (const char* row :
       {"frames read 100 \n", " request 50 \n", " duplicate 2 \n", " gap 0 \n", " unfinished 1 \n",
        " no_data 40 \n", " not counted yet 7 \n", " kernel dropped 7 \n"}) {
    EXPECT_TRUE(shows(screen, row)) << row << "\n" << screen;
  }
  const std::string before_any =
      renderTop("u", scrapeOf("dozorovudid_packets_total 0\n"), nullptr, 0, {200, "ok"});
  EXPECT_FALSE(shows(before_any, "not counted yet")) << before_any;
}

TEST(TopView, DeadLettersShowTheirCountRateAndLastReason) {
  const Scrape now = scrapeOf("dozorovudid_records_total 1\n");
  const DeadLetterCount earlier{"doz.dead", 3, "older"};
  const DeadLetterCount letters{"doz.dead", 7, "line 'a\x1b[2Jb' does not match"};
  std::string screen = renderTop("u", now, &now, 2.0, {200, "ok"}, &letters, &earlier);
  EXPECT_TRUE(shows(screen, "dead letters doz.dead 7 2.0\n")) << screen;
  EXPECT_TRUE(shows(screen, "last: line 'a\\x1B[2Jb' does not match\n"))
      << "no control byte reaches the terminal\n"
      << screen;

  const DeadLetterCount none{"doz.dead", 0, ""};
  screen = renderTop("u", now, nullptr, 0, {200, "ok"}, &none, nullptr);
  EXPECT_TRUE(shows(screen, "dead letters doz.dead 0 \n")) << screen;
  EXPECT_FALSE(shows(screen, "last:")) << screen;
  EXPECT_FALSE(shows(renderTop("u", now, nullptr, 0, {200, "ok"}), "dead letters"));
}

TEST(TopView, ReadsTheReasonOfADeadLetter) {
  const struct {
    std::string json;
    std::optional<std::string> reason;
  } cases[] = {
      {R"({"source":"x","reason":"does not match '^(?P\u003cip\u003e)' \"q\" \\ \u00e9","data_base64":""})",
       "does not match '^(?P<ip>)' \"q\" \\ \xC3\xA9"},
      {R"({"reason":"cut \)", std::nullopt},
      {R"({"reason":"bad \u00zz"})", std::nullopt},
      {R"({"reason":5})", std::nullopt},
      {R"({"source":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(jsonStringMember(c.json, "reason"), c.reason);
  }
}

}  // namespace
}  // namespace doz::tap
