// Reads the Prometheus text exposition format (version 0.0.4), as much of it as a live view
// needs: the samples with their labels and values.
//
//   text     = *(line LF) [line]
//   line     = *blank (comment / sample / "")
//   comment  = "#" *char                      ; HELP and TYPE lines included: skipped
//   sample   = name *blank [labels] 1*blank value [1*blank timestamp] *blank
//   labels   = "{" *blank [label *(*blank "," *blank label) [*blank ","]] *blank "}"
//   label    = name *blank "=" *blank DQUOTE *(escape / char) DQUOTE
//   escape   = "\" ("\" / DQUOTE / "n")
//   name     = (ALPHA / "_" / ":") *(ALPHA / DIGIT / "_" / ":")
//   value    = a floating-point number, "+Inf", "-Inf" or "NaN"
//   timestamp= an integer (read, then ignored)
//
// Every byte is bounds-checked; nothing throws. Not thread-safe per object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace doz::tap {

struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // unescaped values
  double value = 0;
};

// All samples of `text`, in order. Errors (kind Invalid): "line N: <why>" for the first line
// that is not in the grammar above.
util::Result<std::vector<Sample>> parseExposition(std::string_view text);

// One scrape's samples, looked up by name and at most one label.
class Scrape {
 public:
  Scrape() = default;
  explicit Scrape(std::vector<Sample> samples) : samples_(std::move(samples)) {}

  // The first sample of that name (and label value, when a label name is given); nothing
  // when there is none.
  std::optional<double> value(std::string_view name, std::string_view label = {},
                              std::string_view label_value = {}) const;
  // The values of the label `label` among the samples named `name`, in order.
  std::vector<std::string> labelValues(std::string_view name, std::string_view label) const;
  bool empty() const { return samples_.empty(); }

 private:
  std::vector<Sample> samples_;
};

}  // namespace doz::tap
