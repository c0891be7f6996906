#include "logs/log_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/os_error.h"

namespace doz::logs {

util::Result<LogPathKind> checkLogPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return util::pathError(path, util::systemErrorText(errno));
  }
  if (S_ISREG(st.st_mode)) return LogPathKind::File;
  if (S_ISFIFO(st.st_mode)) return LogPathKind::Fifo;
  return util::makeError(path + ": not a regular file or a named pipe", util::ErrorKind::Invalid);
}

}  // namespace doz::logs
