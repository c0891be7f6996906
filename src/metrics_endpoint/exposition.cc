#include "metrics_endpoint/exposition.h"

#include <charconv>
#include <cmath>

namespace doz::metrics_endpoint {
namespace {

void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

template <typename T>
void appendNumber(std::string& out, T value) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec == std::errc()) out.append(buf, end);
}

}  // namespace

std::string escapeHelp(std::string_view text) {
  std::string out;
  appendEscaped(out, text, false);
  return out;
}

std::string escapeLabelValue(std::string_view text) {
  std::string out;
  appendEscaped(out, text, true);
  return out;
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string out;
  appendNumber(out, value);
  return out;
}

void ExpositionWriter::family(std::string_view name, std::string_view help, MetricType type) {
  name_.assign(name);
  out_.append("# HELP ").append(name).push_back(' ');
  appendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name);
  out_.append(type == MetricType::Counter ? " counter\n" : " gauge\n");
}

void ExpositionWriter::beginSample(std::initializer_list<Label> labels) {
  out_.append(name_);
  if (labels.size() > 0) {
    char sep = '{';
    for (const Label& label : labels) {
      out_.push_back(sep);
      out_.append(label.name).append("=\"");
      appendEscaped(out_, label.value, true);
      out_.push_back('"');
      sep = ',';
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
}

void ExpositionWriter::sample(uint64_t value, std::initializer_list<Label> labels) {
  beginSample(labels);
  appendNumber(out_, value);
  out_.push_back('\n');
}

void ExpositionWriter::sample(int64_t value, std::initializer_list<Label> labels) {
  beginSample(labels);
  appendNumber(out_, value);
  out_.push_back('\n');
}

void ExpositionWriter::sample(double value, std::initializer_list<Label> labels) {
  beginSample(labels);
  out_.append(formatValue(value));
  out_.push_back('\n');
}

}  // namespace doz::metrics_endpoint
