#include "metrics_endpoint/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace doz::metrics_endpoint {
namespace {

struct EscapeCase {
  const char* name;
  std::string input;
  std::string help;   // as a help text
  std::string label;  // as a label value
};

TEST(Exposition, EscapesHelpTextsAndLabelValues) {
  const EscapeCase cases[] = {
      {"plain text unchanged", "nginx tail", "nginx tail", "nginx tail"},
      {"backslash doubled in both", "a\\b", "a\\\\b", "a\\\\b"},
      {"line break as \\n in both", "a\nb", "a\\nb", "a\\nb"},
      {"double quote escaped in label only", "say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"carriage return and tab kept", "a\rb\tc", "a\rb\tc", "a\rb\tc"},
      {"UTF-8 kept as bytes", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"empty stays empty", "", "", ""},
      {"trailing backslash doubled", "end\\", "end\\\\", "end\\\\"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeHelp(c.input), c.help);
    EXPECT_EQ(escapeLabelValue(c.input), c.label);
  }
}

TEST(Exposition, FormatsValuesAsPrometheusReadsThem) {
  const struct {
    const char* name;
    double value;
    std::string text;
  } cases[] = {
      {"whole number without a fraction", 42.0, "42"},
      {"zero", 0.0, "0"},
      {"shortest fraction that reads back", 0.1, "0.1"},
      {"negative", -2.5, "-2.5"},
      {"positive infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatValue(c.value), c.text);
  }
  const std::string big = formatValue(1734567890.25);
  EXPECT_EQ(std::stod(big), 1734567890.25) << big;
}

TEST(Exposition, WritesHelpAndTypeBeforeTheFamilysSamples) {
  ExpositionWriter w;
  w.family("doz_things_total", "Things seen.\nSecond line \\ here.", MetricType::Counter);
  w.sample(uint64_t{18446744073709551615u}, {{"kind", "a\"b"}, {"where", "x\ny"}});
  w.sample(uint64_t{0}, {{"kind", ""}});
  w.single("doz_level", "A level.", MetricType::Gauge, int64_t{-3});
  w.single("doz_seconds", "Seconds.", MetricType::Gauge, 1.5);
  EXPECT_EQ(w.text(),
            "# HELP doz_things_total Things seen.\\nSecond line \\\\ here.\n"
            "# TYPE doz_things_total counter\n"
            "doz_things_total{kind=\"a\\\"b\",where=\"x\\ny\"} 18446744073709551615\n"
            "doz_things_total{kind=\"\"} 0\n"
            "# HELP doz_level A level.\n"
            "# TYPE doz_level gauge\n"
            "doz_level -3\n"
            "# HELP doz_seconds Seconds.\n"
            "# TYPE doz_seconds gauge\n"
            "doz_seconds 1.5\n");
}

}  // namespace
}  // namespace doz::metrics_endpoint
