// Reloading the configuration file on SIGHUP, without ending the process.
//
// The command line stays as started; only the file (-config) is read again, and checked as
// -check checks it (app::checkConfig). Settings that pass and differ from the running ones
// replace them: the running source is asked to stop, the run stops in its usual order
// (source, then sink drain), and the main thread starts the run again with the new
// settings. A file that does not pass leaves the running settings in place.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "pipeline/metrics.h"
#include "settings/command_line.h"
#include "settings/config.h"
#include "util/clock.h"

namespace doz::app {

// The settings that differ between `before` and `after`, in setting-table order, joined by
// ", ": each as `Name "old" -> "new"`, URLs with their passwords masked, and a secret as its
// name alone followed by " (secret)": a secret's value is never part of the text. Empty when
// none differs. Pure; thread-safe.
std::string settingChanges(const settings::Config& before, const settings::Config& after);

// Whether a reload may restart the source `config` selects: a followed log or a live
// capture picks up where it stood; a replay, a request list or a capture file would start
// over, so those are not reloaded.
bool sourceCanReload(const settings::Config& config);

// The reload requests of one process and the thread that checks them.
//
// request() notes a request and returns at once. The owned thread takes a request only while
// a source runs (between running() and stopped()), so a request during the start waits for
// the source to run and one during a reload waits for the next source; one still waiting at
// close() is dropped with one log line. Taking a request logs one line and counts
// Metrics::reloads_failed when there is no -config, when the running source cannot reload,
// or when the file does not pass the check (the first error, and how many more); it logs
// "no setting changed" and counts reloads_ok when the file's settings are the running ones;
// otherwise it keeps the new settings for stopped() and requests the stop of the running
// source (the caller counts the outcome once the new settings run or fail to).
//
// Threads: request() from any thread (the signal watcher); running(), stopped() and close()
// from the main thread only. The owned thread reads the file and logs.
class Reloader {
 public:
  Reloader(const settings::CommandLine& command_line, pipeline::Metrics& metrics);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  void request();
  // The source of `config` is about to run; `source_stop` stops it.
  void running(const settings::Config& config, std::stop_source source_stop);
  // The source returned. The settings to run next when a reload asked for its stop.
  std::optional<settings::Config> stopped();
  // No source runs again: a request still waiting is dropped (logged).
  void close();

 private:
  void work(std::stop_token stop);
  // Reads and checks the file; called without the lock.
  void take(const settings::Config& current);

  const settings::CommandLine& command_line_;
  pipeline::Metrics& metrics_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool requested_ = false;                // guarded by mutex_
  bool running_ = false;                  // guarded by mutex_
  bool closed_ = false;                   // guarded by mutex_
  settings::Config current_;              // guarded by mutex_: the running settings
  std::stop_source source_stop_;          // guarded by mutex_
  std::optional<settings::Config> next_;  // guarded by mutex_
  std::jthread thread_;                   // runs work(); touches the members above under mutex_
};

}  // namespace doz::app
