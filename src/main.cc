#include <cstdio>
#include <cstdlib>

#include "app/run.h"

// The process ends here and only here (besides the stop-signal path, which flushes first):
// background tasks are not joined, since they run for the life of the process.
int main(int argc, char** argv) {
  int status = doz::app::run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
