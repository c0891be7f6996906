#include "metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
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

}  // namespace
}  // namespace doz::tap
