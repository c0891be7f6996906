// The process: start-up in its fixed order, the one request source, and the exit status.
#pragma once

namespace doz::app {

// Runs the sensor over argv and returns the process exit status: 0 when the source ended,
// 1 on a fatal start-up failure (one log line), 2 on a bad command line. SIGINT and SIGTERM
// stop the run (stop_signals.h); SIGHUP reloads the -config file in the same process
// (reload.h).
int run(int argc, char** argv);

}  // namespace doz::app
