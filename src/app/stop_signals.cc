#include "app/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "util/log.h"

namespace doz::app {
namespace {

sigset_t processSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Ends the process by `signo` with its default action.
[[noreturn]] void dieBySignal(int signo) {
  std::fflush(stdout);
  util::flushLog();
  signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  _exit(128 + signo);
}

}  // namespace

void blockProcessSignals() {
  const sigset_t set = processSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::stop_source stop_source, std::function<void()> on_reload)
    : on_reload_(std::move(on_reload)) {
  blockProcessSignals();
  const sigset_t set = processSignalSet();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread([this, stop_source] { watch(stop_source); });
}

StopSignals::~StopSignals() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StopSignals::watch(std::stop_source stop_source) {
  if (signal_fd_ < 0) return;
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGHUP) {
      if (on_reload_) on_reload_();
      continue;
    }
    if (stopping) dieBySignal(static_cast<int>(info.ssi_signo));
    stopping = true;
    stop_source.request_stop();
    // What was logged up to the stop leaves now, whatever the stop takes afterwards.
    util::flushLog();
  }
}

}  // namespace doz::app
