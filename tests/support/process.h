// Running programs from tests: one-shot runs with captured output, and background
// processes that are stopped by PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace doz::test {

struct RunResult {
  int exit_code = -1;  // exit status, or 128+signal when killed by a signal
  std::string out;     // standard output
  std::string err;     // standard error
  bool timed_out = false;
};

// Runs argv[0] (looked up in PATH when it has no slash) with `input` on standard input,
// killing it after `timeout`.
RunResult runProcess(const std::vector<std::string>& argv, const std::string& input = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A process in the background whose standard output and error go to files that the test
// can read while it runs. The destructor stops it (SIGTERM, then SIGKILL).
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // what it wrote to standard output so far
  std::string err() const;  // what it wrote to standard error so far
  // Sends `signal` and waits for the exit; returns the exit code (128+signal if killed).
  int stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for a natural exit; returns the exit code or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string out_path_, err_path_;
};

// Polls `pred` every 10 ms until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// The remote ports of the established IPv4 TCP connections of process `pid` (read from
// /proc: its descriptors and the kernel's connection table).
std::vector<int> connectedPorts(pid_t pid);

// Path of a program built by this project (e.g. "dozorovudid", "dozorovudid-tap").
std::string builtProgram(const std::string& name);

// True when the program can be found in PATH (or /usr/sbin, /sbin).
bool haveProgram(const std::string& name);
std::string findProgram(const std::string& name);

// Whether every thread of process `pid` has stopped (state "T" in /proc): a SIGSTOP takes
// hold of each thread in its own time, and until the last one stops the process may still
// answer.
bool allThreadsStopped(pid_t pid);

}  // namespace doz::test
