// SIGINT and SIGTERM, turned into a stop request.
//
// The constructor blocks both signals in the calling thread (so every thread started later
// inherits the mask) and starts one owned thread that waits for them on a signalfd. The
// first signal requests a stop on `stop_source`: the source ends, the sink drains, and
// `main` returns. A second signal ends the process at once, by that signal. The destructor
// wakes and joins the thread.
#pragma once

#include <stop_token>
#include <thread>

namespace doz::app {

class StopSignals {
 public:
  explicit StopSignals(std::stop_source stop_source);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch(std::stop_source stop_source);

  int signal_fd_ = -1;
  int wake_fd_ = -1;     // eventfd: written by the destructor
  std::jthread thread_;  // reads signal_fd_ and wake_fd_
};

}  // namespace doz::app
