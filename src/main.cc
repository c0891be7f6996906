#include <cstdio>
#include <cstdlib>

#include "app/run.h"
#include "util/log.h"

// The process ends here and only here (besides a second stop signal, which ends it at once).
// run() has stopped and joined everything it started.
int main(int argc, char** argv) {
  int status = doz::app::run(argc, argv);
  std::fflush(stdout);
  doz::util::flushLog();
  std::fflush(stderr);
  std::_Exit(status);
}
