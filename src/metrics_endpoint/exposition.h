// The Prometheus text exposition format, version 0.0.4, as this program writes it:
//
//   exposition = *family
//   family     = "# HELP " name SP help LF "# TYPE " name SP type LF *sample
//   sample     = name ["{" label *("," label) "}"] SP value LF
//   label      = label-name "=" DQUOTE label-value DQUOTE
//   type       = "counter" / "gauge"
//
// In a help text a backslash and a line break are written as \\ and \n; in a label value
// the double quote as \" as well. Names are the caller's constants (letters, digits, '_'
// and ':', not starting with a digit); they are not checked here. Values: integers in
// decimal, floating-point numbers in the shortest form that reads back to the same value,
// and +Inf, -Inf and NaN for the special ones.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace doz::metrics_endpoint {

enum class MetricType { Counter, Gauge };

struct Label {
  std::string_view name;
  std::string_view value;
};

// Builds one exposition text. Samples belong to the family started last and carry its name.
// Not thread-safe; one writer per scrape.
class ExpositionWriter {
 public:
  void family(std::string_view name, std::string_view help, MetricType type);

  void sample(uint64_t value, std::initializer_list<Label> labels = {});
  void sample(int64_t value, std::initializer_list<Label> labels = {});
  void sample(double value, std::initializer_list<Label> labels = {});

  // A family of exactly one unlabelled sample.
  template <typename T>
  void single(std::string_view name, std::string_view help, MetricType type, T value) {
    family(name, help, type);
    sample(value);
  }

  const std::string& text() const { return out_; }

 private:
  void beginSample(std::initializer_list<Label> labels);

  std::string out_;
  std::string name_;  // of the current family
};

// A help text or label value with the escapes the format asks for (see the file comment).
std::string escapeHelp(std::string_view text);
std::string escapeLabelValue(std::string_view text);

// A value in the format's number form.
std::string formatValue(double value);

}  // namespace doz::metrics_endpoint
