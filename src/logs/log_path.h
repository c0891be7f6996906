// The kinds of path a log source reads lines from.
#pragma once

#include <string>

#include "util/result.h"

namespace doz::logs {

enum class LogPathKind { File, Fifo };

// What `path` names, checked when a log source starts. Errors:
//   kind Io       "<path>: <system error text>" when its status cannot be read (missing);
//   kind Invalid  "<path>: not a regular file or a named pipe" (a directory, a device...).
util::Result<LogPathKind> checkLogPath(const std::string& path);

}  // namespace doz::logs
