// -check-format: the operator's check of a log against the layout its source expects.
#pragma once

#include <ostream>

#include "settings/config.h"

namespace doz::app {

// Checks the first lines (at most logs::kFormatCheckLines) of the access log that the
// settings name, taken in the order Apache replay, nginx replay, Apache log, nginx log (with
// its format), and writes logs::renderFormatCheck's lines to `out`. Publishes nothing and
// opens no connection. Returns the exit status: 0 when every checked line matches (an empty
// log included), 1 when some do not, or, after one log line, when no log is named or it
// cannot be read, when an nginx log has no format (missingNginxFormat), or when lines were
// checked and every one of them is rejected:
//   -check-format: no line of <path> would become a record; the first, line 1, is rejected
//   for: <the source's reason>
int runFormatCheck(const settings::Config& config, std::ostream& out);

}  // namespace doz::app
