// promtool, Prometheus' own checker of the text exposition format, for tests of /metrics.
#pragma once

#include <string>

#include "support/process.h"

namespace doz::test {

inline bool havePromtool() { return haveProgram("promtool"); }

// Runs "promtool check metrics" over `text`; exit code 0 when it accepts the text, with its
// findings in out/err otherwise.
inline RunResult promtoolCheck(const std::string& text) {
  return runProcess({findProgram("promtool"), "check", "metrics"}, text);
}

}  // namespace doz::test
