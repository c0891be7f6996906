// SIGINT and SIGTERM, turned into a stop request; SIGHUP, turned into a reload request.
//
// blockProcessSignals() blocks the three in the calling thread, so that every thread started
// later inherits the mask and none of them is ever ended by their default action. The
// constructor does the same and starts one owned thread that waits for them on a signalfd.
// The first SIGINT or SIGTERM requests a stop on `stop_source`: the source ends, the sink
// drains, and `main` returns. A second one ends the process at once, by that signal. Each
// SIGHUP calls `on_reload` on the owned thread, before a stop and during one alike; it
// never ends the process. The destructor wakes and joins the thread.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

namespace doz::app {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Call before any thread starts.
void blockProcessSignals();

class StopSignals {
 public:
  // `on_reload` must return soon (it is called between reads of the signals).
  StopSignals(std::stop_source stop_source, std::function<void()> on_reload);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch(std::stop_source stop_source);

  int signal_fd_ = -1;
  int wake_fd_ = -1;                 // eventfd: written by the destructor
  std::function<void()> on_reload_;  // called on thread_
  std::jthread thread_;              // reads signal_fd_ and wake_fd_
};

}  // namespace doz::app
