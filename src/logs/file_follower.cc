#include "logs/file_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace doz::logs {
namespace {

constexpr size_t kReadBytes = 64 * 1024;
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

int64_t monotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

// One open file: where reading stands, the unread bytes, and a held-back partial line.
struct FileFollower::Tracked {
  int fd = -1;
  int wd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;  // bytes read from fd so far
  std::unique_ptr<char[]> buf{new char[kReadBytes]};
  size_t start = 0, end = 0;  // unconsumed bytes of buf
  std::string partial;        // bytes of an unfinished line that left buf
  int64_t quiet_until = 0;    // rotated-away files: when to close, monotonic milliseconds

  ~Tracked() {
    if (fd >= 0) ::close(fd);
  }
  void restart() {
    offset = 0;
    start = end = 0;
    partial.clear();
  }
};

FileFollower::FileFollower(std::string path, FollowerOptions options, int inotify_fd, int stop_fd)
    : path_(std::move(path)), options_(options), inotify_fd_(inotify_fd), stop_fd_(stop_fd) {
  const size_t slash = path_.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    base_ = path_;
  } else {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    base_ = path_.substr(slash + 1);
  }
}

FileFollower::~FileFollower() {
  current_.reset();
  moved_.clear();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

util::Result<std::unique_ptr<FileFollower>> FileFollower::open(const std::string& path,
                                                               FollowerOptions options) {
  const int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0) {
    return util::makeError("FATAL -- failed to create Watcher", util::ErrorKind::Internal);
  }
  const int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    const int err = errno;
    ::close(ino);
    return util::makeError(errnoText(err), util::ErrorKind::Io);
  }
  std::unique_ptr<FileFollower> f(new FileFollower(path, options, ino, stop));
  // The directory first, so that a file created right after the open below is not missed.
  f->dir_wd_ = inotify_add_watch(ino, f->dir_.c_str(), kDirEvents);
  if (f->dir_wd_ < 0) return util::makeError(errnoText(errno), util::ErrorKind::Io);
  if (util::Status s = f->openCurrent(/*at_end=*/true); !s) return s.error();
  return f;
}

util::Error FileFollower::fail(util::Error e) {
  failed_ = e;
  return e;
}

util::Status FileFollower::openCurrent(bool at_end) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return util::Status::ok();  // waited for through the directory
    return util::makeError(errnoText(errno), util::ErrorKind::Io);
  }
  auto t = std::make_unique<Tracked>();
  t->fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return util::makeError(errnoText(errno), util::ErrorKind::Io);
  t->dev = st.st_dev;
  t->ino = st.st_ino;
  // Watch the open file itself (not whatever the path names by then).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  t->wd = inotify_add_watch(inotify_fd_, self.c_str(), kFileEvents);
  if (t->wd < 0) t->wd = inotify_add_watch(inotify_fd_, path_.c_str(), kFileEvents);
  if (t->wd < 0) return util::makeError(errnoText(errno), util::ErrorKind::Io);
  if (at_end) {
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return util::makeError(errnoText(errno), util::ErrorKind::Io);
    t->offset = end;
  }
  current_ = std::move(t);
  return util::Status::ok();
}

void FileFollower::close(Tracked& t) {
  bool shared = current_ && current_.get() != &t && current_->wd == t.wd;
  for (const auto& m : moved_) shared = shared || (m.get() != &t && m->wd == t.wd);
  if (t.wd >= 0 && !shared) inotify_rm_watch(inotify_fd_, t.wd);
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  t.wd = -1;
}

void FileFollower::retireCurrent() {
  current_->quiet_until = monotonicMillis() + options_.moved_quiet.count();
  moved_.push_back(std::move(current_));
}

FileFollower::Take FileFollower::takeLine(Tracked& t, std::string_view& line) {
  for (;;) {
    if (t.start < t.end) {
      const char* base = t.buf.get();
      const void* nl = std::memchr(base + t.start, '\n', t.end - t.start);
      if (nl != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        if (t.partial.empty()) {
          line = std::string_view(base + t.start, at - t.start);
        } else {
          t.partial.append(base + t.start, at - t.start);
          line_.swap(t.partial);
          t.partial.clear();
          line = line_;
        }
        t.start = at + 1;
        return Take::Line;
      }
      t.partial.append(base + t.start, t.end - t.start);
      t.start = t.end = 0;
    }
    ssize_t n;
    do {
      n = ::read(t.fd, t.buf.get(), kReadBytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Take::Failed;
    if (n == 0) return Take::End;
    t.offset += n;
    t.start = 0;
    t.end = static_cast<size_t>(n);
    if (t.quiet_until != 0) t.quiet_until = monotonicMillis() + options_.moved_quiet.count();
  }
}

util::Status FileFollower::checkPath() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return util::makeError("FATAL -- Failed to stat file " + path_ + ": " + errnoText(err),
                             util::ErrorKind::Internal);
    }
    if (current_) retireCurrent();  // removed or moved away; the new file comes later
    return util::Status::ok();
  }
  if (!current_) return openCurrent(/*at_end=*/false);
  if (st.st_dev != current_->dev || st.st_ino != current_->ino) {
    retireCurrent();
    return openCurrent(/*at_end=*/false);
  }
  if (st.st_size < current_->offset) {  // truncated: read again from the start
    if (lseek(current_->fd, 0, SEEK_SET) < 0) {
      return util::makeError(errnoText(errno), util::ErrorKind::Io);
    }
    current_->restart();
  }
  return util::Status::ok();
}

util::Result<std::optional<std::string_view>> FileFollower::nextLine() {
  if (failed_) return *failed_;
  using Line = std::optional<std::string_view>;
  for (;;) {
    if (stopped_.load(std::memory_order_acquire)) return Line();
    std::string_view line;
    // Rotated-away files first, oldest first.
    int64_t wake_at = -1;
    for (size_t i = 0; i < moved_.size();) {
      Tracked& t = *moved_[i];
      const Take took = takeLine(t, line);
      if (took == Take::Line) return Line(line);
      if (took == Take::Failed) {
        return fail(util::makeError("read " + path_ + " (rotated): " + errnoText(errno),
                                    util::ErrorKind::Io));
      }
      const bool superseded = i + 1 < moved_.size();
      if (superseded || monotonicMillis() >= t.quiet_until) {
        std::string rest = std::move(t.partial);
        close(t);
        moved_.erase(moved_.begin() + static_cast<ptrdiff_t>(i));
        if (!rest.empty()) {
          line_ = std::move(rest);
          return Line(line_);
        }
        continue;
      }
      wake_at = wake_at < 0 ? t.quiet_until : std::min(wake_at, t.quiet_until);
      ++i;
    }
    if (current_) {
      const Take took = takeLine(*current_, line);
      if (took == Take::Line) return Line(line);
      if (took == Take::Failed) {
        return fail(
            util::makeError("read " + path_ + ": " + errnoText(errno), util::ErrorKind::Io));
      }
    }
    // Everything read: wait for a change, a rotated file's quiet time, or stop().
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int timeout = -1;
    if (wake_at >= 0) timeout = static_cast<int>(std::max<int64_t>(0, wake_at - monotonicMillis()));
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(util::makeError("poll: " + errnoText(errno), util::ErrorKind::Io));
    }
    if (ready == 0 || !(fds[0].revents & POLLIN)) continue;
    alignas(inotify_event) char events[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, events, sizeof events);
      if (n > 0) continue;  // any event leads to the same check of the path below
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        return fail(
            util::makeError("watch " + path_ + ": " + errnoText(errno), util::ErrorKind::Io));
      }
      break;
    }
    if (util::Status s = checkPath(); !s) {
      util::Error e = s.error();
      if (e.kind != util::ErrorKind::Internal) e.message = path_ + ": " + e.message;
      return fail(std::move(e));
    }
  }
}

void FileFollower::stop() {
  stopped_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace doz::logs
